// kolvi-rusage CMD [ARG...]: runs the command and reports on standard error what
// it cost, from wait4's rusage (microsecond CPU times, unlike time(1)):
//   rusage: exit=S user_ms=U sys_ms=Y cpu_ms=C maxrss_kb=R
// Exits with the command's status.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: kolvi-rusage CMD [ARG...]\n", stderr);
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("kolvi-rusage: fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    std::perror("kolvi-rusage: exec");
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("kolvi-rusage: wait4");
    return 2;
  }
  auto ms = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0;
  };
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(stderr, "rusage: exit=%d user_ms=%.3f sys_ms=%.3f cpu_ms=%.3f maxrss_kb=%ld\n", code,
               ms(usage.ru_utime), ms(usage.ru_stime), ms(usage.ru_utime) + ms(usage.ru_stime),
               usage.ru_maxrss);
  return code;
}
