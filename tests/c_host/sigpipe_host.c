/* A C host beside the reference api_com whose port is a FIFO that its reader has left: each
 * line after that is result -4, the host lives, and its signal handling is as it was: the same
 * disposition and mask, and no SIGPIPE pending that was not pending before. The same with
 * standard output as the port, a pipe whose reader has left (sigpipe_host FOLDER
 * --standard-output). Then halvedo-send (sigpipe_host FOLDER --halvedo-send PROGRAM): exit
 * status 1 with result -4, never killed by SIGPIPE.
 *   sigpipe_host FOLDER [--standard-output | --halvedo-send PROGRAM] */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "halvedo.h"

static char fifo[4096];

/* The port's reader, opened for each host: the FIFO's, or that of a pipe made standard output. */
static int open_fifo_reader(void) { return open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
static int open_standard_output_reader(void) {
  int ends[2];
  if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) return -1;
  close(ends[1]);
  return ends[0];
}
static int (*open_reader)(void) = open_fifo_reader;

/* Reads `size` bytes from `fd` within ten seconds; returns how many came. */
static size_t read_up_to(int fd, size_t size) {
  char buffer[4096];
  size_t got = 0;
  while (got < size) {
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0) break;
    ssize_t n = read(fd, buffer, size - got < sizeof buffer ? size - got : sizeof buffer);
    if (n <= 0) break;
    got += (size_t)n;
  }
  return got;
}

struct signal_state {
  struct sigaction action;
  sigset_t mask;
  int pending;
};

static struct signal_state signal_state_now(void) {
  struct signal_state state;
  sigset_t pending;
  sigaction(SIGPIPE, NULL, &state.action);
  sigprocmask(SIG_BLOCK, NULL, &state.mask);
  sigpending(&pending);
  state.pending = sigismember(&pending, SIGPIPE);
  return state;
}

/* Takes every SIGPIPE pending (SIGPIPE blocked): one the thread has, one the process has. */
static int sigpipes_taken(void) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  const struct timespec no_wait = {0, 0};
  int taken = 0;
  while (taken < 3 && sigtimedwait(&pipe_signal, NULL, &no_wait) == SIGPIPE) ++taken;
  return taken;
}

static int handled;
static void count_signal(int signal) {
  (void)signal;
  ++handled;
}

/* One line to the FIFO while it is read, one after its reader has gone. */
static int send_to_a_reader_that_leaves(const char *host) {
  int reader = open_reader();
  if (reader < 0) return perror("sigpipe_host: the port's reader"), 1;
  struct signal_state before = signal_state_now();
  int32_t first = ComSend_Str("first");
  /* What the call says it wrote, at most the line: a line of another length is told at once,
   * not after a wait for bytes that never come. */
  size_t arrived = read_up_to(reader, first < 0 ? 0 : first < 167 ? (size_t)first : 167);
  close(reader);
  int32_t second = ComSend_Str("second");
  struct signal_state after = signal_state_now();
  int failed = 0;
  if (first != 167 || arrived != 167)
    failed = fprintf(stderr, "%s: the first line: result %d, %zu bytes arrived; expected 167\n",
                     host, (int)first, arrived);
  if (second != -4)
    failed = fprintf(stderr, "%s: to a port with no reader: result %d, expected -4\n", host,
                     (int)second);
  if (after.action.sa_handler != before.action.sa_handler ||
      after.action.sa_flags != before.action.sa_flags)
    failed = fprintf(stderr, "%s: SIGPIPE's disposition was changed\n", host);
  for (int s = 1; s < 32; ++s)
    if (sigismember(&after.mask, s) != sigismember(&before.mask, s))
      failed = fprintf(stderr, "%s: the signal mask changed for signal %d\n", host, s);
  if (after.pending != before.pending)
    failed = fprintf(stderr, "%s: SIGPIPE pending: %d before the call, %d after\n", host,
                     before.pending, after.pending);
  return failed ? 1 : 0;
}

static int hosts(void) {
  const int own_output = dup(STDOUT_FILENO);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  int failed = send_to_a_reader_that_leaves("a host with SIGPIPE's default action");

  action.sa_handler = count_signal;
  sigaction(SIGPIPE, &action, NULL);
  failed |= send_to_a_reader_that_leaves("a host with a SIGPIPE handler");
  if (handled != 0) failed = fprintf(stderr, "the host's handler saw %d SIGPIPE\n", handled);

  action.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &action, NULL);
  failed |= send_to_a_reader_that_leaves("a host that ignores SIGPIPE");

  /* A host that blocks SIGPIPE and has one of its own pending keeps it. */
  action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &action, NULL);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe_signal, NULL);
  failed |= send_to_a_reader_that_leaves("a host that blocks SIGPIPE");
  raise(SIGPIPE);
  failed |= send_to_a_reader_that_leaves("a host with its own SIGPIPE pending");
  int taken = sigpipes_taken();
  if (taken != 1)
    failed = fprintf(stderr, "a host with its own SIGPIPE pending: %d pending after, expected 1\n", taken);
  /* One sent to the process (not to the thread) is pending apart from the thread's own: the
   * write's SIGPIPE is the thread's and must be taken back all the same. */
  kill(getpid(), SIGPIPE);
  failed |= send_to_a_reader_that_leaves("a host with a SIGPIPE sent to its process pending");
  taken = sigpipes_taken();
  if (taken != 1)
    failed = fprintf(stderr, "a host with a SIGPIPE sent to its process pending: %d pending after, expected 1\n", taken);
  dup2(own_output, STDOUT_FILENO);
  if (!failed) puts("sigpipe_host: result -4 after the reader left; signal handling as it was");
  return failed;
}

/* halvedo-send with a line longer than the FIFO holds: the reader takes a little of it and
 * leaves while the rest is being written. */
static int halvedo_send(const char *program) {
  static char text[100001];
  memset(text, 'x', sizeof text - 1);
  int reader = open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int errors[2];
  if (reader < 0 || pipe(errors) != 0) return perror("sigpipe_host"), 1;
  pid_t child = fork();
  if (child == 0) {
    dup2(errors[1], 2);
    close(errors[0]), close(errors[1]);
    execl(program, program, text, (char *)NULL);
    _exit(127);
  }
  close(errors[1]);
  size_t arrived = read_up_to(reader, 4096);
  close(reader);
  char said[4096];
  size_t size = 0;
  for (ssize_t n; size < sizeof said - 1 && (n = read(errors[0], said + size, sizeof said - 1 - size)) > 0;)
    size += (size_t)n;
  said[size] = '\0';
  int status = 0;
  waitpid(child, &status, 0);
  int failed = 0;
  if (arrived != 4096) failed = fprintf(stderr, "halvedo-send: %zu bytes arrived, expected 4096\n", arrived);
  if (WIFSIGNALED(status))
    failed = fprintf(stderr, "halvedo-send was killed by signal %d\n", WTERMSIG(status));
  else if (WEXITSTATUS(status) != 1)
    failed = fprintf(stderr, "halvedo-send exited %d, expected 1\n", WEXITSTATUS(status));
  if (strstr(said, "line 1: result -4") == NULL)
    failed = fprintf(stderr, "halvedo-send did not report line 1's result -4\n");
  fprintf(stderr, "halvedo-send said:\n%s", said);
  if (!failed) puts("sigpipe_host: halvedo-send exited 1 with result -4");
  return failed;
}

int main(int argc, char **argv) {
  if (argc < 2) return fprintf(stderr, "usage: sigpipe_host FOLDER [--halvedo-send PROGRAM]\n"), 2;
  mkdir(argv[1], 0700);
  snprintf(fifo, sizeof fifo, "%s/fifo", argv[1]);
  unlink(fifo);
  if (mkfifo(fifo, 0600) != 0) return perror("sigpipe_host: mkfifo"), 1;
  setenv("API_COM_PORT", fifo, 1);
  if (argc == 4 && strcmp(argv[2], "--halvedo-send") == 0) return halvedo_send(argv[3]);
  if (argc == 3 && strcmp(argv[2], "--standard-output") == 0) {
    unsetenv("API_COM_PORT");
    open_reader = open_standard_output_reader;
  }
  return hosts();
}
