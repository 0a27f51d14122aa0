// The examples of the README and docs/ as a user runs them: every ```console
// block's "$ command" lines are run with bash, in order, in a scratch folder, with
// the built kolvi, telescope-sim and camprobe first on PATH, and what each prints
// (standard output and error) must be the lines shown after it. A command that
// ends with " &" runs in the background until the file's last block is done; the
// lines shown are what it prints first. The files' addresses (127.0.60.x) become
// the test's own (127.0.61.x for the README, 127.0.62.x for the first doc, ...).
// Times, dates and durations are replaced by a placeholder on both sides; a line
// "..." stands for any number of lines.
//
// A ```python block is a whole program named by its first line ("# first.py"); it
// is written into the scratch folder before the file's commands run, and one of
// them must run it. The scratch folder stands for the checkout: "build" in it is
// the build tree, so "PYTHONPATH=build/python python3 first.py" works as it does
// for a user, and python3 is the interpreter the module was built for. Nothing
// else gives the commands PYTHONPATH. A build without the Python package (the
// sanitized ones) leaves out the console blocks that run python3, and says so.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/kolvi_env.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Step {
  int line = 0;   // of the "$ " line in the file
  int block = 0;  // the console block's number in the file, from 1
  std::string command;
  std::vector<std::string> expected;
};

// Every console block's commands and their shown output, in the file's order.
std::vector<Step> ConsoleSteps(const fs::path& file) {
  std::ifstream in(file);
  std::vector<Step> steps;
  bool inBlock = false;
  int number = 0;
  int blocks = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!inBlock) {
      inBlock = line == "```console";
      blocks += inBlock;
      continue;
    }
    if (line == "```") {
      inBlock = false;
    } else if (line.starts_with("$ ")) {
      steps.push_back({number, blocks, line.substr(2), {}});
    } else if (!steps.empty()) {
      steps.back().expected.push_back(line);
    }
  }
  return steps;
}

// A ```python block: a whole program, named by its first line ("# first.py").
struct Example {
  int line = 0;      // of the block's opening line in the file
  std::string name;  // empty when the first line names no file
  std::string code;  // every line of the block, the name's too
};

std::vector<Example> PythonExamples(const fs::path& file) {
  static const std::regex named(R"(# ([A-Za-z0-9_-]+\.py))");
  std::ifstream in(file);
  std::vector<Example> examples;
  bool inBlock = false;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!inBlock) {
      inBlock = line == "```python";
      if (inBlock) examples.push_back({number, {}, {}});
      continue;
    }
    if (line == "```") {
      inBlock = false;
      continue;
    }
    Example& example = examples.back();
    std::smatch match;
    if (example.code.empty() && std::regex_match(line, match, named)) example.name = match[1];
    example.code += line + "\n";
  }
  return examples;
}

// Whether the command names the file as a word of its own ("python3 first.py",
// "python3 ./first.py"), not as the end of another name ("aio_first.py").
bool Names(const std::string& command, const std::string& file) {
  std::istringstream words(command);
  for (std::string word; words >> word;)
    if (word == file || word.ends_with("/" + file)) return true;
  return false;
}

// The built Python package's folder and the interpreter it is built for; empty
// in a build that leaves the package out.
std::string PythonDir() {
#ifdef KOLVI_PYTHON_DIR
  return KOLVI_PYTHON_DIR;
#else
  return {};
#endif
}

std::string PythonInterpreter() {
#ifdef KOLVI_PYTHON3
  return KOLVI_PYTHON3;
#else
  return {};
#endif
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// What changes from run to run, the same on both sides.
std::string Normalise(const std::string& line) {
  static const std::pair<std::regex, std::string> rules[] = {
      {std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)"), "<date>"},
      {std::regex(R"(\b\d\d:\d\d:\d\d\.\d{3}\b)"), "<time>"},
      {std::regex(R"("t":\d+\.\d+)"), R"("t":<t>)"},
      {std::regex(R"(over \d+\.\d+ s)"), "over <t> s"},
      // The test pattern's frames differ in size with the number drawn in them.
      {std::regex(R"(\d+ frames \(\d+ bytes\))"), "<n> frames (<n> bytes)"},
      {std::regex(R"(\(\d+ bytes\))"), "(<n> bytes)"},
  };
  std::string out = line;
  for (const auto& [pattern, placeholder] : rules)
    out = std::regex_replace(out, pattern, placeholder);
  return out;
}

// Whether the actual lines from `a` on match the expected from `e` on; "..." takes
// any number of lines.
bool Matches(const std::vector<std::string>& expected, size_t e,
             const std::vector<std::string>& actual, size_t a) {
  if (e == expected.size()) return a == actual.size();
  if (expected[e] == "...") {
    for (size_t skip = a; skip <= actual.size(); ++skip)
      if (Matches(expected, e + 1, actual, skip)) return true;
    return false;
  }
  return a < actual.size() && Normalise(expected[e]) == Normalise(actual[a]) &&
         Matches(expected, e + 1, actual, a + 1);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A background command: its output goes to a file; stopped with SIGTERM at the end.
class Background {
 public:
  Background(const fs::path& dir, const std::string& command, const fs::path& out) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      std::string exec = "exec " + command;
      ::execl("/bin/bash", "bash", "-c", exec.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  pid_t pid_ = -1;
};

void RunFile(const fs::path& file, int network) {
  std::vector<Step> steps = ConsoleSteps(file);
  ASSERT_FALSE(steps.empty()) << file << " has no console block";
  const std::string name = file.filename().string();

  fs::path dir = fs::temp_directory_path() / fmt::format("readme-tour-{}-{}", ::getpid(), network);
  fs::path bin = dir.string() + "-bin";  // beside it, so that an ls in the docs does not see it
  fs::remove_all(dir);
  fs::remove_all(bin);
  fs::create_directories(dir);
  fs::create_directories(bin);
  // "build" as the docs name it: the build tree's folders, but the simulator that
  // the tests run (a sanitized build's tests run the normal build's).
  fs::create_directories(dir / "build");
  for (const auto& entry : fs::directory_iterator(KOLVI_BINARY_DIR)) {
    if (entry.is_directory() && entry.path().filename() != "sim")
      fs::create_directory_symlink(entry.path(), dir / "build" / entry.path().filename());
  }
  fs::create_directory_symlink(fs::path(testing_support::SimulatorPath()).parent_path(),
                               dir / "build" / "sim");

  const bool python = !PythonDir().empty();
  if (python) {
    ASSERT_TRUE(fs::exists(fs::path(PythonDir()) / "kolvi" / "__init__.py"))
        << "this build makes the kolvi Python package, but " << PythonDir() << " has none";
    // A python3 found first on PATH (a pyenv shim) may not load the module; on
    // Debian, python3 is the one it is built for.
    fs::create_symlink(PythonInterpreter(), bin / "python3");
  }
  // Only what a command says itself, as for a user: an inherited PYTHONPATH would
  // let an example that forgets it pass here and fail there.
  ::unsetenv("PYTHONPATH");
  ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);  // no caches written into the build tree

  std::set<std::string> names;
  for (const Example& example : PythonExamples(file)) {
    if (example.name.empty()) {
      ADD_FAILURE() << name << ":" << example.line
                    << ": a python block whose first line does not name its file (# NAME.py)";
      continue;
    }
    if (!names.insert(example.name).second)
      ADD_FAILURE() << name << ":" << example.line << ": " << example.name << " is shown twice";
    if (std::none_of(steps.begin(), steps.end(),
                     [&](const Step& step) { return Names(step.command, example.name); }))
      ADD_FAILURE() << name << ":" << example.line << ": " << example.name
                    << " is shown, but no command runs it";
    std::ofstream(dir / example.name) << example.code;
  }

  static const std::string inherited = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::string path =
      bin.string() + ":" + fs::path(testing_support::KolviPath()).parent_path().string() + ":" +
      fs::path(testing_support::SimulatorPath()).parent_path().string() + ":" +
      fs::path(testing_support::CamprobePath()).parent_path().string() + ":" + inherited;
  ::setenv("PATH", path.c_str(), 1);
  const std::string ours = fmt::format("127.0.{}.", network);

  // Without the package, a block that runs python3 is left out whole: its other
  // commands look at what the script did.
  std::set<int> pythonBlocks;
  if (!python)
    for (const Step& step : steps)
      if (step.command.find("python3") != std::string::npos) pythonBlocks.insert(step.block);
  std::vector<int> leftOut;
  std::vector<std::unique_ptr<Background>> background;
  for (const Step& step : steps) {
    if (pythonBlocks.contains(step.block)) {
      leftOut.push_back(step.line);
      continue;
    }
    std::string command = ReplaceAll(step.command, "127.0.60.", ours);
    std::vector<std::string> expected;
    for (const auto& line : step.expected) expected.push_back(ReplaceAll(line, "127.0.60.", ours));
    while (!expected.empty() && expected.back().empty()) expected.pop_back();

    std::vector<std::string> actual;
    if (command.ends_with(" &")) {
      fs::path out = dir / fmt::format("background-{}.out", step.line);
      background.push_back(
          std::make_unique<Background>(dir, command.substr(0, command.size() - 2), out));
      // Its first lines, once they are there (a simulator's once it listens).
      for (auto until = std::chrono::steady_clock::now() + 10s;
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        actual = Lines(ReadFile(out));
        if (actual.size() >= expected.size()) break;
      }
      actual.resize(std::min(actual.size(), expected.size()));
    } else {
      auto run = testing_support::RunCommand(
          {"/bin/bash", "-c", "cd " + dir.string() + " && { " + command + "\n} 2>&1"}, 30s);
      actual = Lines(run.out + run.err);
    }
    std::string shown;
    for (const auto& line : actual) shown += line + "\n";
    EXPECT_TRUE(Matches(expected, 0, actual, 0))
        << file.filename().string() << ":" << step.line << ": $ " << step.command << "\nprinted:\n"
        << ReplaceAll(shown, ours, "127.0.60.");
  }
  background.clear();
  fs::remove_all(dir);
  fs::remove_all(bin);
  if (!leftOut.empty())
    fmt::print(
        "{}: {} command(s) of blocks that run python3 left out (lines {}): this build has no kolvi "
        "Python package\n",
        name, leftOut.size(), fmt::join(leftOut, ", "));
}

TEST(ReadmeTour, EveryCommandPrintsWhatTheReadmeShows) {
  RunFile(fs::path(KOLVI_SOURCE_DIR) / "README.md", 61);
}

TEST(ReadmeTour, EveryCommandInDocsPrintsWhatItShows) {
  int network = 62;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path(KOLVI_SOURCE_DIR) / "docs"))
    if (entry.path().extension() == ".md" && !ConsoleSteps(entry.path()).empty())
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    RunFile(file, network++);
  }
}

// The README's C++ program is the example that the tests build and run, word for word.
TEST(ReadmeTour, TheReadmesProgramIsTheExampleThatIsBuilt) {
  auto read = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string readme = read(fs::path(KOLVI_SOURCE_DIR) / "README.md");
  std::string example = read(fs::path(KOLVI_SOURCE_DIR) / "examples/all-night/main.cpp");
  size_t start = readme.find("```cpp\n");
  ASSERT_NE(start, std::string::npos);
  start += 7;
  std::string shown = readme.substr(start, readme.find("```", start) - start);
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(example.find(shown), std::string::npos) << shown;
}

// The matcher itself: a stale line, a missing or an extra one fails; times and "..." pass.
TEST(ReadmeTour, TheComparisonCatchesStaleOutput) {
  const std::vector<std::string> shown = {"19:17:05.472 cmd=12000 data=0 bytes", "...", "status 2"};
  EXPECT_TRUE(Matches(shown, 0, {"01:02:03.004 cmd=12000 data=0 bytes", "status 2"}, 0));
  EXPECT_TRUE(Matches(shown, 0, {"01:02:03.004 cmd=12000 data=0 bytes", "x", "y", "status 2"}, 0));
  EXPECT_FALSE(Matches(shown, 0, {"01:02:03.004 cmd=12001 data=0 bytes", "status 2"}, 0));
  EXPECT_FALSE(Matches(shown, 0, {"01:02:03.004 cmd=12000 data=0 bytes"}, 0));
  const std::vector<std::string> four = {"10000 a", "10001 b", "12000 c", "12001 d"};
  EXPECT_FALSE(Matches(four, 0, {"10000 a", "10001 b", "12000 c", "12001 d", "12002 e"}, 0));
}

// What a doc's Python blocks give: each block whole, its name from its first line
// only, and a command that runs it told apart from one that names a longer file.
TEST(ReadmeTour, PythonBlocksAreTakenWholeAndByName) {
  fs::path file = fs::temp_directory_path() / fmt::format("readme-tour-{}-blocks.md", ::getpid());
  std::ofstream(file) << "Text.\n"
                         "```python\n"
                         "# first.py\n"
                         "import kolvi\n"
                         "\n"
                         "print(kolvi.__version__)\n"
                         "```\n"
                         "```console\n"
                         "$ python3 first.py\n"
                         "```\n"
                         "```python\n"
                         "import kolvi  # first.py\n"
                         "# second.py\n"
                         "```\n"
                         "```sh\n"
                         "# third.py\n"
                         "```\n";
  std::vector<Example> examples = PythonExamples(file);
  fs::remove(file);
  ASSERT_EQ(examples.size(), 2u);
  EXPECT_EQ(examples[0].line, 2);
  EXPECT_EQ(examples[0].name, "first.py");
  EXPECT_EQ(examples[0].code, "# first.py\nimport kolvi\n\nprint(kolvi.__version__)\n");
  EXPECT_EQ(examples[1].name, "") << "only the first line names the file";

  EXPECT_TRUE(Names("PYTHONPATH=build/python python3 first.py 127.0.60.1", "first.py"));
  EXPECT_TRUE(Names("python3 ./first.py", "first.py"));
  EXPECT_FALSE(Names("python3 aio_first.py", "first.py"));
  EXPECT_FALSE(Names("python3 first.pyc", "first.py"));
}

}  // namespace
