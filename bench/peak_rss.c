/* Runs a command and prints the peak resident set size of that process
 * alone, its VmHWM read at its exit, on standard error as "peak_rss_kib N",
 * after its RssAnon and RssFile lines at exit, then its own run time from
 * its exec to its exit as "run_ms N". (wait4's ru_maxrss would also count
 * the children it waited for, such as the Wazuh tools.)
 * Usage: peak_rss COMMAND [ARG...]; exits with the command's status. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static long vm_hwm(pid_t pid) {
  char path[64], line[256];
  long kib = -1;
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) sscanf(line + 6, "%ld", &kib);
    /* What the resident pages are at exit: the process's own memory, or the
     * binary's pages shared with the page cache. */
    if ((strncmp(line, "RssAnon:", 8) == 0 || strncmp(line, "RssFile:", 8) == 0) && getenv("PEAK_RSS_OUT") == NULL)
      fputs(line, stderr);
  }
  fclose(f);
  return kib;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    raise(SIGSTOP);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return 2; /* the SIGSTOP */
  ptrace(PTRACE_SETOPTIONS, pid, NULL, (void*)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC));
  ptrace(PTRACE_CONT, pid, NULL, NULL);
  long peak = -1, exec_ms = -1, exit_ms = -1;
  for (int i = 0; i < 1000000; ++i) { /* bounded: one iteration per stop */
    if (waitpid(pid, &status, 0) < 0) return 2;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int deliver = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      exit_ms = now_ms();
      peak = vm_hwm(pid);
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
      if (exec_ms < 0) exec_ms = now_ms();
    } else {
      deliver = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, NULL, (void*)(long)deliver);
  }
  /* PEAK_RSS_OUT names a file for the figure, for a command whose standard
   * error is closed or full. */
  const char* out_path = getenv("PEAK_RSS_OUT");
  FILE* out = out_path != NULL ? fopen(out_path, "w") : NULL;
  fprintf(out != NULL ? out : stderr, "peak_rss_kib %ld\nrun_ms %ld\n", peak,
          exec_ms >= 0 && exit_ms >= 0 ? exit_ms - exec_ms : -1);
  if (out != NULL) fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
