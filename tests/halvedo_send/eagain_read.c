/* Preloaded into halvedo-send: a standard input opened non-blocking answers every other read
 * with EAGAIN, as one does whose bytes another reader of the same pipe took between the wait
 * and the read. A read of any other descriptor, or of a blocking standard input, is the
 * system's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

ssize_t read(int fd, void *buffer, size_t size) {
  static ssize_t (*system_read)(int, void *, size_t);
  static int answered;
  if (system_read == NULL) *(void **)&system_read = dlsym(RTLD_NEXT, "read");
  if (fd == STDIN_FILENO && (fcntl(fd, F_GETFL) & O_NONBLOCK) && !answered) {
    answered = 1;
    errno = EAGAIN;
    return -1;
  }
  answered = 0;
  return system_read(fd, buffer, size);
}
