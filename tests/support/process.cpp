/*
 * Starts child programs with their standard streams redirected and collects what they write.
 * RunCommand polls both output pipes until both end or the limit passes, then reaps the child.
 * Simulator waits for the child's first line on standard output, then keeps it running and reads
 * its standard error only in Log and Stop. Both must close their own copies of the write ends
 * after Spawn, because a pipe reaches end of file only when no process holds it open for writing.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace {

// `argv` must not be empty: its first element is the program, looked up in PATH. The pipes are
// close-on-exec, but the descriptors made by dup2 are not, so the child keeps just its standard
// streams. Without `inFd` it reads end of file at once from /dev/null.
pid_t Spawn(const std::vector<std::string>& argv, int outFd, int errFd, int inFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  if (inFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Appends what is readable now; false at end of file.
bool Drain(int fd, std::string& into) {
  // One read of at most 65536 bytes, which waits if the pipe is empty; callers poll first unless
  // they want that wait. An interrupted read appends nothing and still returns true, so the caller
  // tries again.
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<size_t>(n));
  return n > 0 || (n < 0 && errno == EINTR);
}

}  // namespace

RunResult RunCommand(const std::vector<std::string>& argv, std::chrono::seconds limit,
                     const std::string& input) {
  int out[2], err[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = Spawn(argv, out[1], err[1], in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  // Small inputs only: they fit the pipe, so writing before reading cannot block.
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
    throw std::runtime_error("write to child");
  }
  ::close(in[1]);
  RunResult result;
  bool outOpen = true, errOpen = true;
  // The limit counts from before the spawn, so starting the program uses up part of it.
  auto deadline = start + limit;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // poll ignores an entry with a negative descriptor. A stream that has ended is therefore left
    // out; otherwise its hang-up would be reported again on each turn and the loop would spin.
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    // A closed pipe can report POLLHUP without POLLIN; the read then returns 0 and marks the
    // stream as ended.
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) outOpen = Drain(out[0], result.out);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) errOpen = Drain(err[0], result.err);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  result.exitStatus = ExitStatus(status);
  ::close(out[0]);
  ::close(err[0]);
  return result;
}

Simulator::Simulator(const std::string& address, const std::string& scenario)
    : Simulator(std::vector<std::string>{"--addr", address, "--scenario", scenario}) {}

Simulator::Simulator(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  std::vector<std::string> argv{SimulatorPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = Spawn(argv, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  errFd_ = err[0];
  // The simulator prints one line once both services listen.
  std::string ready;
  while (ready.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    // The ten seconds apply to each wait for output, not to the whole start.
    if (::poll(&p, 1, 10000) <= 0 || !Drain(out[0], ready)) {
      ::close(out[0]);
      // The destructor does not run when the constructor throws, so the child has to be stopped
      // and reaped here; its log goes into the message.
      std::string log = Stop();
      throw std::runtime_error("telescope-sim did not start: " + log);
    }
  }
  ::close(out[0]);
}

std::string Simulator::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Reads to end of file before waiting for the exit: a child blocked on a full pipe could not
    // finish otherwise.
    while (Drain(errFd_, log_)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as gone, so a second Stop, such as the destructor's, only returns the log
    // already gathered.
    pid_ = -1;
    ::close(errFd_);
    errFd_ = -1;
  }
  return log_;
}

const std::string& Simulator::Log() {
  // After Stop the descriptor is -1 and the loop is skipped, leaving the complete log to return.
  while (errFd_ >= 0) {
    pollfd p{errFd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP)) || !Drain(errFd_, log_)) break;
  }
  return log_;
}

Simulator::~Simulator() { Stop(); }

std::string CamprobePath() { return KOLVI_CAMPROBE_PATH; }
std::string SimulatorPath() { return KOLVI_SIMULATOR_PATH; }
std::string DecoderPath() { return KOLVI_DECODER_PATH; }
std::string KolviPath() { return KOLVI_CLI_PATH; }

}  // namespace testing_support
