/* One whole program run, timed from its start to its end: wall, user and system seconds and peak memory.

       whole_run OUTPUT COMMAND [ARGUMENT...]

   The program runs with its standard output and error in OUTPUT; its figures go to OUTPUT.time as one line
   "wall user system peak_kb", wall to the microsecond. The clock starts right before the program is forked
   and stops when it has been reaped. The kernel keeps a process's peak resident size across exec and starts
   a forked child at its parent's resident size, so the program's peak is only its own when the process that
   forks it is small: this launcher is a few hundred kilobytes, where a Python interpreter was about 13 MB
   and put that figure on every small program. The exit status is the program's. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(const struct timeval* value) {
  return (double)value->tv_sec + (double)value->tv_usec / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: whole_run OUTPUT COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "whole_run: %s: %s\n", argv[1], strerror(errno));
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "whole_run: fork: %s\n", strerror(errno));
    return 2;
  }
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    execvp(argv[2], argv + 2);
    const int error = errno;
    dprintf(2, "whole_run: %s: %s\n", argv[2], strerror(error));
    _exit(error == ENOENT ? 127 : 126);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "whole_run: wait4: %s\n", strerror(errno));
      return 2;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  close(fd);
  const double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  char name[4096];
  if (snprintf(name, sizeof name, "%s.time", argv[1]) >= (int)sizeof name) {
    fprintf(stderr, "whole_run: %s: name too long\n", argv[1]);
    return 2;
  }
  FILE* out = fopen(name, "w");
  if (out == NULL) {
    fprintf(stderr, "whole_run: %s: %s\n", name, strerror(errno));
    return 2;
  }
  /* ru_maxrss is in kilobytes on Linux, as GNU time's %M gives it. */
  fprintf(out, "%.6f %.2f %.2f %ld\n", wall, seconds(&usage.ru_utime), seconds(&usage.ru_stime),
          usage.ru_maxrss);
  if (fclose(out) != 0) {
    fprintf(stderr, "whole_run: %s: %s\n", name, strerror(errno));
    return 2;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
