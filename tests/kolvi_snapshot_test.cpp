// kolvi snapshot and kolvi stream, run as a user runs them, against the
// simulator and against canned HTTP peers that break the stream; each case on a
// loopback address of its own, each writing into a folder of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "kolvi/common/asio.h"
#include "mjpeg_part.h"
#include "support/process.h"
#include "test_pattern.h"

namespace {

namespace fs = std::filesystem;
using namespace kolvi;
using namespace std::chrono_literals;
using tcp = net::ip::tcp;
using testing_support::KolviPath;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::Simulator;

// Runs the built kolvi program as a child process and judges it from outside: by exit status, the
// text it prints, elapsed time and what is left in the output folder. The fixture makes a fresh
// folder, adds the common arguments and lists the folder afterwards; the peer is either the
// simulator or a CannedServer sending fixed bytes. A peer has to be listening before the command
// runs, and both meet through the same host number, turned into an address here. Expected pictures
// are made again with the simulator's own frame functions, so saved files can be compared byte for
// byte. The exit statuses expected are 0 for success, 1 for a refusal or a broken stream, 2 for
// bad options and 3 for a timeout.
std::string Address(int n) { return "127.0.52." + std::to_string(n); }

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison, not as an error of its own.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Looks only at the first and last two bytes, so FF D8 FF D9 alone passes, and so do several JPEGs
// joined together. The stream tests rely on that: it shows that the first frame starts and the
// last one ends whole.
bool IsCompleteJpeg(const std::string& bytes) {
  return bytes.size() >= 4 && bytes.starts_with("\xFF\xD8") && bytes.ends_with("\xFF\xD9");
}

// Accepts one connection, reads the request, writes the canned bytes and then
// either closes or, with `hold`, waits for the client to leave. A client that
// never came is stood in for at the end, so that the test goes on.
class CannedServer {
 public:
  // The acceptor is bound and listening before the thread starts, so a client may connect as soon
  // as the constructor returns, even if accept has not been reached yet.
  CannedServer(const std::string& address, std::string response, bool hold = false)
      : endpoint_(net::ip::make_address(address), 8092), acceptor_(ioc_, endpoint_, true) {
    // The thread owns its copy of the response; the other state it uses is members, which the
    // destructor keeps alive by joining first.
    thread_ = std::thread([this, response = std::move(response), hold] {
      beast::error_code ec;
      tcp::socket socket = acceptor_.accept(ec);
      accepted_.store(true);
      if (ec) return;
      std::string request;
      char buf[4096];
      // The request may arrive in pieces, so reading goes on until the blank line that ends an
      // HTTP header. A client that leaves earlier ends the thread here.
      while (request.find("\r\n\r\n") == std::string::npos) {
        size_t n = socket.read_some(net::buffer(buf), ec);
        if (ec) return;
        request.append(buf, n);
      }
      net::write(socket, net::buffer(response), ec);
      while (hold && !ec) socket.read_some(net::buffer(buf), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    });
  }
  ~CannedServer() {
    try {
      if (!accepted_.load()) {
        net::io_context ioc;
        tcp::socket standIn(ioc);
        beast::error_code ec;
        standIn.connect(endpoint_, ec);
        standIn.shutdown(tcp::socket::shutdown_both, ec);
      }
      thread_.join();
    } catch (const std::exception& e) {
      // An exception leaving a destructor would end the whole test program, so it is turned into a
      // failure of the current test.
      ADD_FAILURE() << "canned server: " << e.what();
    }
  }

 private:
  // Declared before the acceptor, which is built from it; members are initialised in order of
  // declaration.
  tcp::endpoint endpoint_;
  // Written by the server thread and read by the destructor, hence atomic.
  std::atomic<bool> accepted_{false};
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// There is no Content-Length, so the body ends when the connection does. The boundary is the one
// that the hand-written parts below open with, as "--frame".
const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n";

class KolviPictures : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the chosen name in place of the X's.
    char tmpl[] = "/tmp/kolvi-pictures-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Takes the arguments by value and wraps them: "snapshot" with {"--out", "x"} and host 1 runs
  // kolvi snapshot --out x --addr 127.0.52.1. The 60 s handed to RunCommand is far above what a
  // case should need.
  RunResult Kolvi(const std::string& subcommand, std::vector<std::string> args, int host) {
    args.insert(args.begin(), {KolviPath(), subcommand});
    args.insert(args.end(), {"--addr", Address(host)});
    return RunCommand(args, 60s);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // The names in the folder, sorted: no temporary file may be left among them.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory is iterated in no fixed order; sorting lets callers compare with a literal list
    // and index a series by its number.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(KolviPictures, ASnapshotIsTheStreamsFirstFrameWhole) {
  Simulator sim(Address(1));
  RunResult r = Kolvi("snapshot", {"--out", Path("one.jpg")}, 1);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::string jpeg = ReadFile(Path("one.jpg"));
  EXPECT_TRUE(IsCompleteJpeg(jpeg));
  // Equality with frame 0 shows that nothing of the part's header or boundary got into the file
  // and that no frame was skipped.
  EXPECT_EQ(jpeg, sim::MakeFrame(320, 240, 0));
  EXPECT_NE(
      r.out.find(" saved " + Path("one.jpg") + " (" + std::to_string(jpeg.size()) + " bytes)\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(Names(), std::vector<std::string>{"one.jpg"});
  // The bits expected are 0644. A temporary file renamed with mkstemp's usual 0600 would fail
  // here.
  EXPECT_EQ(fs::status(Path("one.jpg")).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(KolviPictures, ASeriesIsNumberedAndItsFramesDiffer) {
  Simulator sim(Address(2));
  RunResult r =
      Kolvi("snapshot", {"--out", Path("lapse.jpg"), "--count", "3", "--interval", "0.25"}, 2);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"lapse-0001.jpg", "lapse-0002.jpg", "lapse-0003.jpg"}));
  std::vector<std::string> jpegs;
  for (const std::string& name : Names()) jpegs.push_back(ReadFile(dir_ / name));
  for (const std::string& jpeg : jpegs) EXPECT_TRUE(IsCompleteJpeg(jpeg));
  // Neighbours that differ show that each picture was taken from the stream anew, not one frame
  // saved three times.
  EXPECT_NE(jpegs[0], jpegs[1]);
  EXPECT_NE(jpegs[1], jpegs[2]);
  // The first is the connection's first frame; the series took its intervals.
  EXPECT_EQ(jpegs[0], sim::MakeFrame(320, 240, 0));
  // Three pictures have two gaps between them: 2 × 0.25 s = 500 ms is the least the run may take.
  EXPECT_GE(r.elapsed, 500ms);
}

TEST_F(KolviPictures, ExistingFilesAreRefusedUnlessForced) {
  Simulator sim(Address(3));
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // kolvi looks.
  std::ofstream(Path("taken.jpg")) << "precious";
  std::ofstream(Path("victim")) << "precious too";
  fs::create_symlink(Path("victim"), Path("link.jpg"));
  // Each name is paired with the reason kolvi has to print after the path.
  for (auto [name, why] : {std::pair{"taken.jpg", "already exists (--force replaces it)"},
                           std::pair{"link.jpg", "a symbolic link to a file"}}) {
    RunResult r = Kolvi("snapshot", {"--out", Path(name)}, 3);
    EXPECT_EQ(r.exitStatus, 1) << name;
    EXPECT_NE(r.err.find(Path(name) + ": " + why), std::string::npos) << r.err;
  }
  // One taken name of a series refuses the whole series, before anything is read.
  std::ofstream(Path("s-0002.jpg")) << "precious";
  RunResult series = Kolvi("snapshot", {"--out", Path("s.jpg"), "--count", "2"}, 3);
  EXPECT_EQ(series.exitStatus, 1);
  RunResult stream = Kolvi("stream", {"--out", Path("taken.jpg"), "--frames", "1"}, 3);
  EXPECT_EQ(stream.exitStatus, 1);
  EXPECT_EQ(ReadFile(Path("taken.jpg")), "precious");
  EXPECT_EQ(ReadFile(Path("victim")), "precious too");
  // Stop returns the simulator's log. It covers all four refused runs above, so no refusal may
  // come after the picture was requested.
  EXPECT_EQ(sim.Stop().find("http GET"), std::string::npos);

  // The first simulator has been stopped to get its log, so the forced runs get a new one on
  // another address.
  Simulator again(Address(4));
  RunResult r = Kolvi("snapshot", {"--out", Path("taken.jpg"), "--force"}, 4);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(IsCompleteJpeg(ReadFile(Path("taken.jpg"))));
  // A link to a file is neither replaced nor written through, even when forced.
  RunResult link = Kolvi("snapshot", {"--out", Path("link.jpg"), "--force"}, 4);
  EXPECT_EQ(link.exitStatus, 1);
  EXPECT_TRUE(fs::is_symlink(Path("link.jpg")));
  EXPECT_EQ(ReadFile(Path("victim")), "precious too");
  // The missing s-0001.jpg matters too: the refused series did not write its free first name.
  EXPECT_EQ(Names(), (std::vector<std::string>{"link.jpg", "s-0002.jpg", "taken.jpg", "victim"}));
}

TEST_F(KolviPictures, AStreamIsItsWholeFramesOneAfterAnother) {
  Simulator sim(Address(5));
  RunResult r = Kolvi("stream", {"--out", Path("s.mjpeg"), "--frames", "4"}, 5);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::string want;
  // Frames 0 to 3 joined with nothing between them; a lost, repeated or reordered frame changes
  // the result.
  for (int i = 0; i < 4; ++i) want += sim::MakeFrame(320, 240, i);
  EXPECT_EQ(ReadFile(Path("s.mjpeg")), want);
  EXPECT_NE(r.err.find("kolvi stream: 4 frames (" + std::to_string(want.size()) + " bytes) saved"),
            std::string::npos)
      << r.err;

  RunResult timed = Kolvi("stream", {"--out", Path("t.mjpeg"), "--duration", "0.5"}, 5);
  ASSERT_EQ(timed.exitStatus, 0) << timed.err;
  EXPECT_GE(timed.elapsed, 500ms);
  // How many frames fit into half a second isn't fixed, so only the two ends of the file are
  // checked.
  EXPECT_TRUE(IsCompleteJpeg(ReadFile(Path("t.mjpeg"))));
  EXPECT_EQ(Names(), (std::vector<std::string>{"s.mjpeg", "t.mjpeg"}));
}

TEST_F(KolviPictures, ABrokenStreamLeavesNoHalfFile) {
  const std::string frame = sim::MakeFrame(320, 240, 0);  // more than 1 KiB
  const std::string whole = sim::MjpegPart(frame);
  // Announces the full length but carries half the bytes, so the connection closes inside the
  // part.
  const std::string cut =
      "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(frame.size()) +
      "\r\n\r\n" + frame.substr(0, frame.size() / 2);
  struct Case {
    const char* name;
    std::string response;
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  // The texts pin down which check speaks. "not a picture" is 13 bytes; the 100-byte piece sits in
  // a well-formed part, so only its missing end marker is wrong; 1K is read as 1024. For the 503
  // the peer says "Busy", while the message carries the standard reason for the code.
  const Case cases[] = {
      {"cut in the middle of a frame",
       kStreamHead + cut,
       {},
       1,
       "the stream ended in the middle of a part"},
      {"a part that is no JPEG",
       kStreamHead + sim::MjpegPart("not a picture"),
       {},
       1,
       "part 1 (13 bytes) is not a complete JPEG: it does not start with FF D8"},
      {"a JPEG without its end marker",
       kStreamHead + sim::MjpegPart(frame.substr(0, 100)),
       {},
       1,
       "does not end with FF D9"},
      {"a frame larger than allowed",
       kStreamHead + whole,
       {"--max-frame-size", "1K"},
       1,
       "more than the limit of 1024"},
      {"a single JPEG, not a stream",
       "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\n\xFF\xD8\xFF\xD9",
       {},
       1,
       "Content-Type \"image/jpeg\" is not multipart"},
      {"an error status",
       "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n",
       {},
       1,
       "HTTP 503 Service Unavailable"},
      {"not HTTP", "garbage\r\n\r\n", {}, 1, "read response header: bad version"},
  };
  // Seven cases take hosts 10 to 16, clear of the 20 and 21 used further down.
  int host = 10;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--out", Path("x.jpg")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Declared outside the block so that it outlives the server, whose thread is joined before the
    // checks.
    RunResult r;
    {
      CannedServer server(Address(host), c.response);
      r = Kolvi("snapshot", args, host++);
    }
    EXPECT_EQ(r.exitStatus, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(Names(), std::vector<std::string>{}) << c.name;
  }

  // The stream keeps the frames that came whole, and none of the one cut off.
  {
    CannedServer server(Address(20), kStreamHead + whole + whole + cut);
    // Without --frames or --duration, only the peer's closing ends this run.
    RunResult r = Kolvi("stream", {"--out", Path("s.mjpeg")}, 20);
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_NE(r.err.find("the stream ended in the middle of a part"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kolvi stream: 2 frames"), std::string::npos) << r.err;
    // Status 1 and a kept file go together: the two whole frames are saved although the run
    // failed.
    EXPECT_EQ(ReadFile(Path("s.mjpeg")), frame + frame);
  }
  {
    CannedServer server(Address(21), kStreamHead + cut);
    RunResult r = Kolvi("stream", {"--out", Path("none.mjpeg")}, 21);
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    // With no whole frame received, not even an empty file may appear.
    EXPECT_FALSE(fs::exists(Path("none.mjpeg")));
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"s.mjpeg"});
}

TEST_F(KolviPictures, EveryWaitIsBounded) {
  // A stream that stops sending in the middle of a frame, and one that never
  // answers the request: both end after --timeout, with status 3.
  struct Case {
    const char* name;
    std::string response;
    std::string error;
  };
  const std::string frame = sim::MakeSnapshot();
  // The first case promises 100000 bytes and sends 10, so the frame can't be completed.
  const Case cases[] = {
      {"stalls in a frame",
       kStreamHead + "--frame\r\nContent-Length: 100000\r\n\r\n" + frame.substr(0, 10),
       "no complete frame within 0.5 s"},
      {"stalls before the header", "",
       "read response header: The socket was closed due to a timeout"},
  };
  int host = 30;
  for (const Case& c : cases) {
    for (const char* subcommand : {"snapshot", "stream"}) {
      RunResult r;
      {
        // With hold set the server keeps the connection open, so only kolvi's own timeout can end
        // the run; a closing peer would give a different error.
        CannedServer server(Address(host), c.response, true);
        r = Kolvi(subcommand, {"--out", Path("x.jpg"), "--timeout", "0.5"}, host++);
      }
      EXPECT_EQ(r.exitStatus, 3) << c.name << " " << subcommand << ": " << r.err;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      // Ten times the timeout leaves room for a slow machine, yet stays far below the 60 s given
      // to the command.
      EXPECT_LT(r.elapsed, 5s);
      EXPECT_EQ(Names(), std::vector<std::string>{}) << c.name;
    }
  }
}

TEST_F(KolviPictures, AStreamEndsInOrderOnASignal) {
  Simulator sim(Address(40));
  std::string out = Path("s.mjpeg");
  // SIGINT a second in: the file holds the whole frames received until then.
  RunResult r = RunCommand({"timeout", "--preserve-status", "-s", "INT", "1", KolviPath(), "stream",
                            "--out", out, "--addr", Address(40)});
  // With --preserve-status, timeout passes on the command's status instead of its own 124, so this
  // 0 is kolvi's.
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.err.find("stopped: SIGINT"), std::string::npos) << r.err;
  std::string saved = ReadFile(out);
  EXPECT_TRUE(saved.starts_with(sim::MakeFrame(320, 240, 0)));
  // The end marker shows that the frame under way when the signal came was either finished or left
  // out.
  EXPECT_TRUE(IsCompleteJpeg(saved));
  EXPECT_EQ(Names(), std::vector<std::string>{"s.mjpeg"});
}

// What stands at --out decides how it is written: a file is replaced only when
// forced, by a whole new file; a FIFO, a device and a link to one are written in
// place and stay what they are; a link to a file is refused either way; - is
// standard output. Never the machine's own /dev/stdout: the links are made here.
TEST_F(KolviPictures, WhatStandsAtTheOutputPathDecidesHowItIsWritten) {
  // One simulator serves all 28 runs (2 subcommands, with and without --force, 7 kinds); each run
  // is a new connection and so starts at frame 0.
  Simulator sim(Address(60));
  const std::string frame = sim::MakeFrame(320, 240, 0);
  struct Kind {
    const char* name;
    // Called once for each run, after the folder was emptied, so it can create its files without
    // meeting old ones.
    std::function<std::string()> make;  // makes it and returns the path
    bool written, writtenForced;        // else refused with status 1
  };
  const std::vector<Kind> kinds = {
      {"missing", [&] { return Path("new.jpg"); }, true, true},
      {"regular file",
       [&] {
         std::ofstream(Path("taken.jpg")) << "precious";
         return Path("taken.jpg");
       },
       false, true},
      {"FIFO",
       [&] {
         ::mkfifo(Path("fifo").c_str(), 0600);
         return Path("fifo");
       },
       true, true},
      {"character device", [] { return std::string("/dev/null"); }, true, true},
      {"link to a character device",
       [&] {
         fs::create_symlink("/dev/null", Path("null-link"));
         return Path("null-link");
       },
       true, true},
      {"link to a file",
       [&] {
         std::ofstream(Path("victim")) << "precious too";
         fs::create_symlink(Path("victim"), Path("victim-link"));
         return Path("victim-link");
       },
       false, false},
      {"-", [] { return std::string("-"); }, true, true},
  };
  for (const char* subcommand : {"snapshot", "stream"}) {
    for (bool force : {false, true}) {
      for (const Kind& kind : kinds) {
        SCOPED_TRACE(fmt::format("{} --out {}{}", subcommand, kind.name, force ? " --force" : ""));
        // Starts each run from an empty folder, or the last kind's files would count in the checks
        // below.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        const std::string path = kind.make();
        const bool isFifo = std::string_view(kind.name) == "FIFO";
        // The FIFO's reader, open before kolvi comes and reading until it is gone.
        std::atomic<bool> done{false};
        std::string fromFifo;
        std::thread reader;
        if (isFifo) {
          // Opening a FIFO for reading blocks until a writer comes, and kolvi is started only
          // later; O_NONBLOCK makes it return at once.
          int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          reader = std::thread([fd, &done, &fromFifo] {
            char buf[65536];
            while (true) {
              pollfd p{fd, POLLIN, 0};
              ::poll(&p, 1, 50);
              // Gives 0 while no writer has the FIFO open and -1 while one has it open but sent
              // nothing. Neither means the end by itself, so the loop stops only when a read
              // brings nothing and done is set; bytes still in the pipe are drained first.
              ssize_t n = ::read(fd, buf, sizeof buf);
              if (n > 0) {
                fromFifo.append(buf, static_cast<size_t>(n));
              } else if (done.load()) {
                break;
              }
            }
            ::close(fd);
          });
        }
        std::vector<std::string> args = {"--out", path};
        // A stream without a limit would run on, as the simulator doesn't end it.
        if (std::string_view(subcommand) == "stream") args.insert(args.end(), {"--frames", "1"});
        if (force) args.push_back("--force");
        RunResult r = Kolvi(subcommand, args, 60);
        // Set only after kolvi has exited, when all it wrote is already in the pipe. The join must
        // come before the ASSERT below, which returns from the test: destroying a thread not yet
        // joined ends the program. It also makes fromFifo readable without a lock.
        done.store(true);
        if (reader.joinable()) reader.join();
        const bool written = force ? kind.writtenForced : kind.written;
        ASSERT_EQ(r.exitStatus, written ? 0 : 1) << r.err;
        if (!written) {
          EXPECT_NE(r.err.find(path + ": "), std::string::npos) << r.err;
        } else if (path == "-") {
          // Exact equality: with the picture on standard output, no message may be mixed into it.
          EXPECT_EQ(r.out, frame);
        } else if (isFifo) {
          EXPECT_EQ(fromFifo, frame);
        } else if (path.starts_with(dir_.string()) && !fs::is_symlink(path)) {
          // Devices and links to them are left out of this comparison, since /dev/null gives
          // nothing back.
          EXPECT_EQ(ReadFile(path), frame);
        }
        // Whatever stood there is still what it was; no temporary file is left.
        if (isFifo) EXPECT_TRUE(fs::is_fifo(path));
        if (std::string_view(kind.name).starts_with("link")) EXPECT_TRUE(fs::is_symlink(path));
        // Matches both device kinds. The check follows links, so for the link it looks at the
        // device behind it.
        if (std::string_view(kind.name).find("device") != std::string::npos) {
          EXPECT_TRUE(fs::is_character_file(path));
        }
        if (fs::exists(Path("victim"))) EXPECT_EQ(ReadFile(Path("victim")), "precious too");
        if (!written && fs::exists(Path("taken.jpg"))) {
          EXPECT_EQ(ReadFile(Path("taken.jpg")), "precious");
        }
        // A leading dot is taken as the mark of a temporary file.
        for (const std::string& name : Names()) EXPECT_FALSE(name.starts_with(".")) << name;
      }
    }
  }
}

TEST_F(KolviPictures, BadOptionsExitTwoBeforeConnecting) {
  // Each row is the subcommand followed by its arguments. Port 99999 is beyond the largest, 65535,
  // and a bare "stream" lacks its --out.
  const std::vector<std::vector<std::string>> cases = {
      {"snapshot", "--url", "ws://127.0.52.50:9900/"},
      {"snapshot", "--stream-url", "ftp://127.0.52.50/x"},
      {"snapshot", "--stream-url", "https://127.0.52.50/x"},
      {"snapshot", "--stream-url", "http://127.0.52.50:99999/"},
      {"snapshot", "--max-frame-size", "0"},
      {"snapshot", "--max-frame-size", "2G"},
      {"snapshot", "--count", "0"},
      {"snapshot", "--interval", "-1"},
      {"snapshot", "--out", ""},
      {"snapshot", "extra"},
      {"stream"},
      {"stream", "--out", "x", "--frames", "0"},
      {"stream", "--out", "x", "--duration", "x"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args(c.begin() + 1, c.end());
    RunResult r = Kolvi(c[0], args, 50);  // nothing listens there
    // Status 2 tells a bad option from the 1 and 3 that the other tests expect once a run is under
    // way.
    EXPECT_EQ(r.exitStatus, 2) << c[0] << " " << (args.empty() ? "" : args[0]) << ": " << r.err;
  }
  EXPECT_EQ(Names(), std::vector<std::string>{});
  for (const char* sub : {"snapshot", "stream"}) {
    // Help is asked for without --addr, and has to come on standard output with status 0.
    RunResult help = RunCommand({KolviPath(), sub, "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_TRUE(help.out.starts_with(std::string("usage: kolvi ") + sub)) << help.out;
  }
}

}  // namespace
