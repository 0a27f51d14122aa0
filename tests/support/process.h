#pragma once
// Running the project's commands from tests: one-shot runs with their output
// captured, and a simulator kept running for the length of a test.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  int exitStatus = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

// Runs the program with the arguments and waits for it (killing it after `limit`);
// `input` is its standard input.
RunResult RunCommand(const std::vector<std::string>& argv,
                     std::chrono::seconds limit = std::chrono::seconds(120),
                     const std::string& input = "");

// telescope-sim on `address` with a scenario, or with any arguments; started in
// the constructor, which returns once it listens, and stopped with SIGTERM in the
// destructor.
class Simulator {
 public:
  Simulator(const std::string& address, const std::string& scenario = "normal");
  // telescope-sim with these arguments (after the program's name).
  explicit Simulator(const std::vector<std::string>& args);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Stops it and returns what it wrote on standard error (its log).
  std::string Stop();

  // What it has written on standard error so far, without waiting.
  const std::string& Log();

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string log_;
};

// Paths of the built commands (set by CMake).
std::string CamprobePath();
std::string SimulatorPath();
std::string DecoderPath();
std::string KolviPath();

}  // namespace testing_support
