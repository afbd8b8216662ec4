/* An api_com whose com_send returns the result a line asks for: the text "result N" gets N,
 * any other line its count, as the reference one does. So halvedo-send can be shown every
 * result, those the reference library cannot be made to give (-1, 0) included. The text
 * "exit N" ends the program with exit(N), as a library may on a fault of its own. On POSIX the
 * text "interrupt on a thread" raises SIGINT on a thread of the library's own, which goes on
 * while the call returns a tenth of a second after the thread raised it: the signal's handler
 * runs there. */
#define API_COM_BUILDING
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <time.h>
#endif

#include "api_com.h"

#ifndef _WIN32
static atomic_int raising;

static void *interrupt_here(void *unused) {
  (void)unused;
  atomic_store(&raising, 1);
  raise(SIGINT);
  return NULL;
}
#endif

int32_t API_COM_CALL com_send(const char *buf, int32_t count) {
  static const char ask[] = "\r\nresult ";
  static const char end[] = "\r\nexit ";
  if (buf != NULL && count > (int32_t)sizeof ask && memcmp(buf, ask, sizeof ask - 1) == 0)
    return (int32_t)strtol(buf + sizeof ask - 1, NULL, 10);
  if (buf != NULL && count > (int32_t)sizeof end && memcmp(buf, end, sizeof end - 1) == 0)
    exit((int)strtol(buf + sizeof end - 1, NULL, 10));
#ifndef _WIN32
  static const char interrupt[] = "\r\ninterrupt on a thread ";
  if (buf != NULL && count > (int32_t)sizeof interrupt &&
      memcmp(buf, interrupt, sizeof interrupt - 1) == 0) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, interrupt_here, NULL) == 0) pthread_detach(thread);
    /* Returns once the thread is raising it (ten seconds at most), then a tenth after. */
    const struct timespec millisecond = {0, 1000000}, tenth = {0, 100000000};
    for (int i = 0; i < 10000 && !atomic_load(&raising); ++i) nanosleep(&millisecond, NULL);
    nanosleep(&tenth, NULL);
  }
#endif
  return count;
}
