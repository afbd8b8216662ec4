/* A host's use of halvedo.h, compiled as C and as C++ under each of the compiler's
 * default-convention switches: the call and the import must not change with them. */
#include "halvedo.h"

#ifdef __cplusplus
extern "C"
#endif
    int __stdcall start(void) {
  ComSend_Str_fn send = ComSend_Str; /* the header's pointer type matches the declaration */
  return (int)(send("through the pointer") + ComSend_Str(0));
}
