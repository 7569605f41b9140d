/* Runs a command and prints its peak resident set size (KiB) on standard
 * error as "peak_rss_kib N". Built static and small, so that its own pages,
 * which the child's high-water mark starts from, stay far below what is
 * measured. Usage: peak_rss COMMAND [ARG...] ; exits with the command's
 * status. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) return 2;
  fprintf(stderr, "peak_rss_kib %ld\n", ru.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
