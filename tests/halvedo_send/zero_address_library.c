/* A library whose ComSend_Str is an absolute symbol of value 0: dlsym finds it and returns null,
 * and dlerror() then has no message. */
__asm__(".globl ComSend_Str\n.set ComSend_Str, 0\n");
