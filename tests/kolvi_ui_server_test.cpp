// kolvi ui's server and the recording proxy's accepting side, as a browser or a
// script on this machine meets them: which Host and Origin are let in on which
// listen address, the token's cookie, what a refusal looks like, the recordings'
// directory and names, and what a flood of connections or command numbers leaves
// behind. Plain HTTP over loopback (127.0.72.x, and 0.0.0.0/:: on ports of their own).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kolvi/api/commands.h"
#include "kolvi/common/asio.h"
#include "kolvi/proto/codec.h"
#include "kolvi/transport/client.h"
#include "support/descriptors.h"
#include "support/kolvi_env.h"
#include "support/process.h"
#include "support/ws_peer.h"

namespace {

namespace fs = std::filesystem;
namespace net = kolvi::net;
namespace http = kolvi::http;
namespace websocket = kolvi::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using testing_support::KolviPath;
using testing_support::RunCommand;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A program run for a test with its output in files; ended with SIGTERM (then
// SIGKILL) on destruction. `maxFiles` lowers its RLIMIT_NOFILE.
class Spawned {
 public:
  explicit Spawned(std::vector<std::string> argv, rlim_t maxFiles = 0)
      : dir_(fs::temp_directory_path() /
             ("ui-server-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    fs::create_directories(dir_);
    std::string out = (dir_ / "out").string(), err = (dir_ / "err").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (maxFiles > 0) {
        rlimit limit{maxFiles, maxFiles};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Spawned() {
    End();
    fs::remove_all(dir_);
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  std::string Out() const { return ReadFile(dir_ / "out"); }
  std::string Err() const { return ReadFile(dir_ / "err"); }
  pid_t pid() const { return pid_; }

  // Waits until standard output holds `text`; false if the program ended first.
  bool WaitForOutput(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (Out().find(text) != std::string::npos) return true;
      if (Exited()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    return false;
  }
  // Waits for the end (SIGKILL after `limit`); the exit status, -1 when killed.
  int Wait(std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;) {
      if (Exited()) return status_;
      std::this_thread::sleep_for(20ms);
    }
    End();
    return status_;
  }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (Wait0(3s)) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The CPU time it has used, user and system.
  std::chrono::milliseconds CpuTime() const {
    std::string stat = ReadFile(fs::path("/proc") / std::to_string(pid_) / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(field);
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
  }

 private:
  bool Wait0(std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;) {
      if (Exited()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static inline int counter_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// kolvi ui for a telescope at `telescope` (nothing need answer there).
struct Ui {
  Ui(const std::string& telescope, const std::string& listen, std::vector<std::string> more = {},
     rlim_t maxFiles = 0)
      : process(
            [&] {
              std::vector<std::string> argv{KolviPath(), "ui",   "--addr",    telescope,
                                            "--listen",  listen, "--timeout", "3"};
              argv.insert(argv.end(), more.begin(), more.end());
              return argv;
            }(),
            maxFiles) {
    started = process.WaitForOutput("serving");
    std::smatch m;
    std::string out = process.Out();
    if (std::regex_search(out, m, std::regex("token=([0-9a-f]{32})"))) token = m[1];
  }
  Spawned process;
  bool started = false;
  std::string token;
};

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
  std::string contentType;
  std::string setCookie;
};

// One request to address:port with exactly these headers (no Host unless given);
// status 0 when no answer came within 10 s.
Reply Request(const std::string& address, unsigned short port, const std::string& target,
              const std::map<std::string, std::string>& headers,
              http::verb method = http::verb::get, const std::string& body = "") {
  net::io_context io;
  Reply reply;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        kolvi::beast::tcp_stream stream(io);
        kolvi::beast::error_code ec;
        co_await stream.async_connect(tcp::endpoint(net::ip::make_address(address), port),
                                      kolvi::Await(ec));
        if (ec) co_return;
        http::request<http::string_body> req{method, target, 11};
        for (const auto& [k, v] : headers) req.set(k, v);
        if (!body.empty()) req.body() = body;
        req.prepare_payload();
        co_await http::async_write(stream, req, kolvi::Await(ec));
        if (ec) co_return;
        kolvi::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        co_await http::async_read(stream, buffer, res, kolvi::Await(ec));
        if (ec) co_return;
        reply = {static_cast<int>(res.result_int()), res.body(),
                 std::string(res[http::field::content_type]),
                 std::string(res[http::field::set_cookie])};
      },
      net::detached);
  io.run_for(10s);
  return reply;
}

std::string HostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// --- Who is let in -------------------------------------------------------------

struct HostCase {
  std::string listen;   // --listen
  std::string connect;  // where the request goes
  std::string host;     // its Host header
  bool withToken;       // the printed token in the query
  int status;
};

TEST(UiAccess, HostHeaderByListenAddress) {
  const std::string own = HostName();
  const std::vector<HostCase> cases = {
      // One loopback address: that address and localhost, with the port, only.
      {"127.0.72.2:18471", "127.0.72.2", "127.0.72.2:18471", false, 200},
      {"127.0.72.2:18471", "127.0.72.2", "localhost:18471", false, 200},
      {"127.0.72.2:18471", "127.0.72.2", "LOCALHOST:18471", false, 200},
      {"127.0.72.2:18471", "127.0.72.2", "127.0.0.1:18471", false, 403},
      {"127.0.72.2:18471", "127.0.72.2", "attacker.test:18471", false, 403},
      {"127.0.72.2:18471", "127.0.72.2", "127.0.72.2", false, 403},
      {"127.0.72.2:18471", "127.0.72.2", "", false, 403},
      // Every IPv4 address: the machine's own names and addresses, with the token.
      {"0.0.0.0:18472", "127.0.0.1", "127.0.0.1:18472", true, 200},
      {"0.0.0.0:18472", "127.0.0.1", "localhost:18472", true, 200},
      {"0.0.0.0:18472", "127.0.0.1", own + ":18472", true, 200},
      {"0.0.0.0:18472", "127.0.0.1", "0.0.0.0:18472", true, 200},
      {"0.0.0.0:18472", "127.0.0.1", "127.0.0.1:18472", false, 401},
      {"0.0.0.0:18472", "127.0.0.1", "attacker.test:18472", true, 403},
      {"0.0.0.0:18472", "127.0.0.1", "127.0.0.1:9999", true, 403},
      {"0.0.0.0:18472", "127.0.0.1", "192.0.2.7:18472", true, 403},
      // Every address, both families: IPv6 in brackets.
      {"[::]:18473", "::1", "[::1]:18473", true, 200},
      {"[::]:18473", "::1", "localhost:18473", true, 200},
      {"[::]:18473", "127.0.0.1", "127.0.0.1:18473", true, 200},
      {"[::]:18473", "::1", "[2001:db8::1]:18473", true, 403},
      {"[::]:18473", "::1", "[::1]:18473", false, 401},
  };
  std::map<std::string, std::unique_ptr<Ui>> servers;
  for (const HostCase& c : cases) {
    auto& ui = servers[c.listen];
    if (!ui) {
      ui = std::make_unique<Ui>("127.0.72.1", c.listen);
      ASSERT_TRUE(ui->started) << c.listen << ": " << ui->process.Err();
    }
    unsigned short port =
        static_cast<unsigned short>(std::stoi(c.listen.substr(c.listen.rfind(':') + 1)));
    std::string target = c.withToken ? "/api/state?token=" + ui->token : "/api/state";
    std::map<std::string, std::string> headers;
    if (!c.host.empty()) headers["Host"] = c.host;
    Reply r = Request(c.connect, port, target, headers);
    EXPECT_EQ(r.status, c.status) << "--listen " << c.listen << ", Host: " << c.host
                                  << (c.withToken ? ", with the token" : "") << ": " << r.body;
  }
}

TEST(UiAccess, EveryAddressPrintedOnAWildcardListenOpensThePage) {
  Ui ui("127.0.72.1", "0.0.0.0:18474");
  ASSERT_TRUE(ui.started) << ui.process.Err();
  ASSERT_FALSE(ui.token.empty()) << ui.process.Out();
  std::string out = ui.process.Out();
  // The first is the loopback one, for a browser on this machine.
  EXPECT_NE(out.find("serving http://127.0.0.1:18474/?token=" + ui.token), std::string::npos)
      << out;
  std::regex url("http://([^/\\s]+)/\\?token=([0-9a-f]{32})");
  int printed = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), url); it != std::sregex_iterator();
       ++it) {
    ++printed;
    std::string authority = (*it)[1];
    EXPECT_EQ((*it)[2], ui.token);
    // Each is reached here by loopback; what is checked is that its Host is let in.
    Reply r = Request("127.0.0.1", 18474, "/?token=" + ui.token, {{"Host", authority}});
    EXPECT_EQ(r.status, 200) << authority;
    EXPECT_EQ(authority.find("0.0.0.0"), std::string::npos) << "not a URL a browser opens";
  }
  EXPECT_GE(printed, 2) << "loopback and the host's name at least: " << out;
}

TEST(UiAccess, TheDefaultPortMayBeLeftOutOfHostAndOrigin) {
  Ui ui("127.0.72.1", "127.0.72.3:80");
  ASSERT_TRUE(ui.started) << ui.process.Err();
  struct Case {
    std::string host, origin;
    int status;
  } cases[] = {
      {"127.0.72.3", "", 200},
      {"127.0.72.3:80", "", 200},
      {"localhost", "", 200},
      {"127.0.72.3", "http://127.0.72.3", 200},
      {"127.0.72.3", "http://127.0.72.3:80", 200},
      {"127.0.72.3", "http://attacker.test", 403},
      {"attacker.test", "", 403},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> headers{{"Host", c.host},
                                               {"Content-Type", "application/json"}};
    if (!c.origin.empty()) headers["Origin"] = c.origin;
    // A POST is what the Origin check guards; an unknown action is answered 400.
    Reply r = Request("127.0.72.3", 80, "/api/record", headers, http::verb::post,
                      "{\"action\":\"nothing\"}");
    int got = r.status == 400 ? 200 : r.status;
    EXPECT_EQ(got, c.status) << "Host: " << c.host << ", Origin: " << c.origin << ": " << r.body;
  }
}

TEST(UiAccess, EachServersCookieIsNamedByItsPort) {
  Ui a("127.0.72.1", "127.0.72.4:18475", {"--require-token"});
  Ui b("127.0.72.1", "127.0.72.4:18476", {"--require-token"});
  ASSERT_TRUE(a.started && b.started) << a.process.Err() << b.process.Err();
  Reply first = Request("127.0.72.4", 18475, "/?token=" + a.token, {{"Host", "127.0.72.4:18475"}});
  Reply second = Request("127.0.72.4", 18476, "/?token=" + b.token, {{"Host", "127.0.72.4:18476"}});
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  EXPECT_TRUE(first.setCookie.starts_with("kolvi_token_18475=" + a.token + ";")) << first.setCookie;
  EXPECT_TRUE(second.setCookie.starts_with("kolvi_token_18476=" + b.token + ";"))
      << second.setCookie;
  // A browser sends both cookies of the host to each port: each server finds its own.
  std::string jar = first.setCookie.substr(0, first.setCookie.find(';')) + "; " +
                    second.setCookie.substr(0, second.setCookie.find(';'));
  EXPECT_EQ(
      Request("127.0.72.4", 18475, "/api/state", {{"Host", "127.0.72.4:18475"}, {"Cookie", jar}})
          .status,
      200);
  EXPECT_EQ(
      Request("127.0.72.4", 18476, "/api/state", {{"Host", "127.0.72.4:18476"}, {"Cookie", jar}})
          .status,
      200);
  // The other server's cookie is not this one's token.
  std::string other = second.setCookie.substr(0, second.setCookie.find(';'));
  EXPECT_EQ(
      Request("127.0.72.4", 18475, "/api/state", {{"Host", "127.0.72.4:18475"}, {"Cookie", other}})
          .status,
      401);
}

TEST(UiAccess, ABrowserRefusedGetsAPageSayingWhatToOpenAndTheApiKeepsJson) {
  Ui ui("127.0.72.1", "127.0.72.5:18477", {"--require-token"});
  ASSERT_TRUE(ui.started) << ui.process.Err();
  const std::string html = "text/html,application/xhtml+xml,*/*;q=0.8";
  struct Case {
    std::string target, host, accept;
    int status;
    bool page;
  } cases[] = {
      {"/", "127.0.72.5:18477", html, 401, true},
      {"/?token=" + std::string(32, '0'), "127.0.72.5:18477", html, 401, true},
      {"/", "attacker.test:18477", html, 403, true},
      {"/api/state", "127.0.72.5:18477", html, 401, false},
      {"/", "127.0.72.5:18477", "*/*", 401, false},
      {"/api/state", "attacker.test:18477", "application/json", 403, false},
  };
  for (const Case& c : cases) {
    Reply r = Request("127.0.72.5", 18477, c.target, {{"Host", c.host}, {"Accept", c.accept}});
    SCOPED_TRACE(c.target + " Host: " + c.host + " Accept: " + c.accept);
    EXPECT_EQ(r.status, c.status);
    if (c.page) {
      EXPECT_TRUE(r.contentType.starts_with("text/html")) << r.contentType;
      EXPECT_NE(r.body.find("http://127.0.72.5:18477/"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("token"), std::string::npos) << r.body;
      // Nothing of the request is echoed into the page.
      EXPECT_EQ(r.body.find("attacker"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find(ui.token), std::string::npos);
    } else {
      EXPECT_TRUE(r.contentType.starts_with("application/json")) << r.contentType;
      EXPECT_NE(r.body.find("\"error\""), std::string::npos) << r.body;
    }
  }
}

// --- Recordings ----------------------------------------------------------------

TEST(UiRecordings, AnUnusableDirectoryIsRefusedAtStart) {
  fs::path dir = fs::temp_directory_path() / ("ui-record-dir-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "plain") << "x";
  struct Case {
    std::string dir, says;
  } cases[] = {
      {(dir / "missing").string(), "No such file or directory"},
      {(dir / "plain").string(), "not a directory"},
  };
  for (const Case& c : cases) {
    auto r = RunCommand({KolviPath(), "ui", "--addr", "127.0.72.1", "--listen", "127.0.72.6:18478",
                         "--record-dir", c.dir},
                        10s);
    EXPECT_EQ(r.exitStatus, 2) << c.dir << ": " << r.err;
    EXPECT_NE(r.err.find("--record-dir " + c.dir), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("serving"), std::string::npos) << r.out;
  }
  fs::remove_all(dir);
}

TEST(UiRecordings, RecordingsStartedWithinASecondAreNumbered) {
  fs::path dir = fs::temp_directory_path() / ("ui-recordings-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Ui ui("127.0.72.1", "127.0.72.7:18479", {"--record-dir", dir.string()});
  ASSERT_TRUE(ui.started) << ui.process.Err();
  std::map<std::string, std::string> headers{{"Host", "127.0.72.7:18479"},
                                             {"Content-Type", "application/json"}};
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    Reply start = Request("127.0.72.7", 18479, "/api/record", headers, http::verb::post,
                          "{\"action\":\"start\"}");
    ASSERT_EQ(start.status, 200) << "start " << i + 1 << ": " << start.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(start.body, m, std::regex("\"file\":\"([^\"]+)\"")))
        << start.body;
    names.push_back(m[1]);
    Reply stop = Request("127.0.72.7", 18479, "/api/record", headers, http::verb::post,
                         "{\"action\":\"stop\"}");
    ASSERT_EQ(stop.status, 200) << stop.body;
  }
  // Each its own file; one that shares its second with the one before is numbered.
  std::regex form("kolvi-ui-(\\d{8}-\\d{6})(-(\\d+))?\\.jsonl");
  for (size_t i = 0; i < names.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names[i], m, form)) << names[i];
    EXPECT_TRUE(fs::exists(dir / names[i])) << names[i];
    if (i > 0 && names[i].substr(9, 15) == names[i - 1].substr(9, 15)) {
      int before = names[i - 1].size() > 30 ? std::stoi(names[i - 1].substr(25)) : 1;
      EXPECT_EQ(m[3], std::to_string(before + 1)) << names[i - 1] << " then " << names[i];
    }
  }
  ui.process.End();
  fs::remove_all(dir);
}

// --- What a flood leaves -------------------------------------------------------

TEST(UiModel, UnnamedCommandNumbersAreBoundedAndNamedOnesKept) {
  testing_support::WsPeer peer("127.0.72.8");
  Ui ui("127.0.72.8", "127.0.72.9:18480");
  ASSERT_TRUE(ui.started) << ui.process.Err();
  peer.Accept();
  constexpr uint32_t kFlood = 20000;
  for (uint32_t i = 0; i < kFlood; ++i) {
    peer.SendPacket(testing_support::MakePacket(100000 + i, kolvi::transport::MsgNotification));
  }
  // A named command after the flood still finds its place.
  peer.SendPacket(testing_support::MakePacket(15203, kolvi::transport::MsgNotification));
  std::string state;
  for (int i = 0; i < 200; ++i) {
    state = Request("127.0.72.9", 18480, "/api/state", {{"Host", "127.0.72.9:18480"}}).body;
    if (state.find("\"cmd\":15203") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(state.find("\"cmd\":15203"), std::string::npos) << state.substr(0, 500);
  size_t unnamed = 0;
  std::regex cmd("\\{\"cmd\":(\\d+),\"name\":\"\"");
  for (auto it = std::sregex_iterator(state.begin(), state.end(), cmd);
       it != std::sregex_iterator(); ++it) {
    ++unnamed;
  }
  EXPECT_LE(unnamed, 256u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(state, m, std::regex("\"notKept\":(\\d+)")))
      << state.substr(0, 500);
  EXPECT_GT(std::stoull(m[1]), 0u);
  EXPECT_LT(state.size(), 2u * 1024 * 1024);
}

// JSON nested far deeper than any message is refused before libprotobuf's parser
// sees it (whose time grows much faster than the nesting), and the server goes on
// answering meanwhile: everything runs on its one io thread.
TEST(UiModel, ADeeplyNestedPayloadIsRefusedAtOnceAndTheStateStillAnswers) {
  testing_support::Simulator sim("127.0.72.19");
  Ui ui("127.0.72.19", "127.0.72.20:18483");
  ASSERT_TRUE(ui.started) << ui.process.Err();
  const std::map<std::string, std::string> headers{{"Host", "127.0.72.20:18483"},
                                                   {"Content-Type", "application/json"}};
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string payload;
    int status;
    std::string says;
  };
  const Case cases[] = {
      // As deep as the body's 64 KiB allow.
      {"an array 32,000 deep", nested(32000), 400, "nested deeper than 64"},
      {"a field's value 32,000 deep", "{\"binning\":" + nested(32000) + "}", 400,
       "nested deeper than 64"},
      {"one level too deep", "{\"binning\":" + nested(64) + "}", 400, "nested deeper than 64"},
      // Past them the body is refused before it is read as JSON.
      {"an array 100,000 deep", nested(100000), 413, "64 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body =
        "{\"cmd\":12000,\"message\":\"ReqOpenCamera\",\"payload\":" + c.payload + "}";
    auto sent = std::async(std::launch::async, [&] {
      return Request("127.0.72.20", 18483, "/api/send", headers, http::verb::post, body);
    });
    // Asked while the send is on its way: answered all the same (no answer in 10 s
    // is status 0).
    Reply state = Request("127.0.72.20", 18483, "/api/state", headers);
    EXPECT_EQ(state.status, 200);
    EXPECT_NE(state.body.find("{\"link\":"), std::string::npos) << state.body.substr(0, 200);
    Reply r = sent.get();
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body.substr(0, 300);
  }
  // Nothing of it reached the telescope.
  EXPECT_EQ(sim.Stop().find("recv cmd=12000 "), std::string::npos);
}

// Sockets to address:port, opened and left open.
std::vector<int> OpenConnections(const std::string& address, unsigned short port, int n) {
  std::vector<int> fds;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

TEST(UiConnections, OutOfDescriptorsTheServerWaitsAndTheLinksTriesFailSoftly) {
  KOLVI_SKIP_IF_FULL_TABLE_BREAKS_UBSAN();
  // A descriptor table small enough that a few dozen idle connections fill it.
  std::optional<testing_support::Simulator> telescope;
  telescope.emplace("127.0.72.14");
  Ui ui("127.0.72.14", "127.0.72.10:18481", {}, 48);
  ASSERT_TRUE(ui.started) << ui.process.Err();
  const std::map<std::string, std::string> host{{"Host", "127.0.72.10:18481"}};
  auto linkIs = [&](const std::string& state) {
    return Request("127.0.72.10", 18481, "/api/state", host)
               .body.find("{\"link\":{\"state\":\"" + state + "\"") != std::string::npos;
  };
  for (int i = 0; i < 100 && !linkIs("connected"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(linkIs("connected")) << ui.process.Err();
  std::vector<int> idle = OpenConnections("127.0.72.10", 18481, 60);
  std::this_thread::sleep_for(300ms);
  // More keep coming while the table is full, as from a page that retries.
  auto before = ui.process.CpuTime();
  for (int i = 0; i < 40; ++i) {
    auto more = OpenConnections("127.0.72.10", 18481, 1);
    idle.insert(idle.end(), more.begin(), more.end());
    std::this_thread::sleep_for(50ms);
  }
  auto used = ui.process.CpuTime() - before;
  ASSERT_GE(idle.size(), 90u) << ui.process.Err();
  // A loop retrying the accept at once takes the whole 2 s; a waiting one, little.
  EXPECT_LT(used, 1000ms) << "CPU time in 2 s with the descriptors used up";

  // The telescope goes away with the table still full: the link's tries (0.5, 1
  // and 2 s apart) find no descriptor for their connection, as the server takes
  // each one freed for a connection waiting to be accepted. Each try fails, and
  // the process goes on.
  telescope.reset();
  for (int i = 0; i < 90; ++i) {
    auto more = OpenConnections("127.0.72.10", 18481, 1);
    idle.insert(idle.end(), more.begin(), more.end());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(ui.process.Exited()) << "ended while the link redialled: " << ui.process.Err();
  for (int fd : idle) ::close(fd);
  telescope.emplace("127.0.72.14");
  Reply r;
  for (int i = 0; i < 100 && r.status != 200; ++i) {
    r = Request("127.0.72.10", 18481, "/api/state", host);
    if (r.status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.status, 200) << "answers again once descriptors are free: " << ui.process.Err();
  for (int i = 0; i < 100 && !linkIs("connected"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(linkIs("connected")) << "the link is back: " << ui.process.Err();
  std::string log = Request("127.0.72.10", 18481, "/api/log?n=2000", host).body;
  EXPECT_NE(log.find("Too many open files"), std::string::npos) << log;
  ui.process.End();
}

// Of connections opened and left idle, how many the server ended (each with a
// 503, where it said anything): polled until `expected` have, or 5 s, and a
// little longer, so that more than expected are counted too.
size_t TurnedAway(const std::vector<int>& fds, size_t expected) {
  size_t ended = 0;
  std::vector<bool> done(fds.size(), false);
  auto until = std::chrono::steady_clock::now() + 5s;
  auto poll = [&] {
    for (size_t i = 0; i < fds.size(); ++i) {
      pollfd p{fds[i], POLLIN, 0};
      if (done[i] || ::poll(&p, 1, 0) != 1) continue;
      char buf[512];
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n > 0) {
        EXPECT_EQ(std::string(buf, static_cast<size_t>(std::min<ssize_t>(n, 12))), "HTTP/1.1 503");
      }
      done[i] = true;
      ++ended;
    }
  };
  while (std::chrono::steady_clock::now() < until && ended < expected) {
    poll();
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);
  poll();
  return ended;
}

TEST(UiConnections, ConnectionsPastTheCapAreTurnedAway) {
  Ui ui("127.0.72.1", "127.0.72.11:18482");
  ASSERT_TRUE(ui.started) << ui.process.Err();
  std::vector<int> fds = OpenConnections("127.0.72.11", 18482, 300);
  ASSERT_EQ(fds.size(), 300u);
  // Those past the cap (256) are answered and closed at once; the others wait for a request.
  EXPECT_EQ(TurnedAway(fds, 300 - 256), 300u - 256u);
  for (int fd : fds) ::close(fd);
  Reply r;
  for (int i = 0; i < 100 && r.status != 200; ++i) {
    r = Request("127.0.72.11", 18482, "/api/state", {{"Host", "127.0.72.11:18482"}});
    if (r.status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.status, 200);
}

// --- The recording proxy -------------------------------------------------------

bool WaitForListener(const std::string& address, unsigned short port) {
  for (int i = 0; i < 200; ++i) {
    std::vector<int> probe = OpenConnections(address, port, 1);
    for (int fd : probe) ::close(fd);
    if (!probe.empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A WebSocket handshake through the proxy; true when it is taken within 2 s.
bool Handshake(const std::string& address, unsigned short port) {
  net::io_context io;
  bool taken = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        websocket::stream<tcp::socket> ws(io);
        kolvi::beast::error_code ec;
        co_await ws.next_layer().async_connect(tcp::endpoint(net::ip::make_address(address), port),
                                               kolvi::Await(ec));
        if (ec) co_return;
        co_await ws.async_handshake(address + ":" + std::to_string(port), "/?client_id=proxytest",
                                    kolvi::Await(ec));
        taken = !ec;
      },
      net::detached);
  io.run_for(2s);
  return taken;
}

TEST(RecordProxy, OutOfDescriptorsTheProxyKeepsAccepting) {
  fs::path file =
      fs::temp_directory_path() / ("ui-proxy-fd-" + std::to_string(::getpid()) + ".jsonl");
  testing_support::Simulator sim("127.0.72.15");
  Spawned proxy(
      {KolviPath(), "record", "--addr", "127.0.72.15", "--listen", "127.0.72.16", file.string()},
      40);
  ASSERT_TRUE(WaitForListener("127.0.72.16", 9900)) << proxy.Err();
  // Idle clients that never send their upgrade fill the proxy's table.
  std::vector<int> idle = OpenConnections("127.0.72.16", 9900, 60);
  std::this_thread::sleep_for(500ms);
  for (int fd : idle) ::close(fd);
  bool taken = false;
  for (int i = 0; i < 10 && !taken; ++i) {
    taken = Handshake("127.0.72.16", 9900);
    if (!taken) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(taken) << "a client is taken once descriptors are free: " << proxy.Err();
  proxy.End();
  fs::remove(file);
}

TEST(RecordProxy, ClientsPastTheCapAreTurnedAway) {
  fs::path file =
      fs::temp_directory_path() / ("ui-proxy-cap-" + std::to_string(::getpid()) + ".jsonl");
  testing_support::Simulator sim("127.0.72.17");
  Spawned proxy(
      {KolviPath(), "record", "--addr", "127.0.72.17", "--listen", "127.0.72.18", file.string()});
  ASSERT_TRUE(WaitForListener("127.0.72.18", 9900)) << proxy.Err();
  // Clients that have not sent their upgrade yet are held too: 128 of them.
  std::vector<int> fds = OpenConnections("127.0.72.18", 9900, 150);
  ASSERT_EQ(fds.size(), 150u);
  EXPECT_EQ(TurnedAway(fds, 150 - 128), 150u - 128u);
  for (int fd : fds) ::close(fd);
  bool taken = false;
  for (int i = 0; i < 10 && !taken; ++i) {
    taken = Handshake("127.0.72.18", 9900);
    if (!taken) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(taken) << proxy.Err();
  proxy.End();
  fs::remove(file);
}

TEST(RecordProxy, AForeignPageIsRefusedAndTheTelescopeNeverSeesItsCommand) {
  fs::path file = fs::temp_directory_path() / ("ui-proxy-" + std::to_string(::getpid()) + ".jsonl");
  testing_support::Simulator sim("127.0.72.12");
  Spawned proxy(
      {KolviPath(), "record", "--addr", "127.0.72.12", "--listen", "127.0.72.13", file.string()});
  ASSERT_TRUE(WaitForListener("127.0.72.13", 9900)) << proxy.Err();
  struct Case {
    std::string host, origin;
    bool accepted;
    uint32_t cmd;  // sent once accepted: the simulator logs it
  } cases[] = {
      {"127.0.72.13:9900", "http://attacker.test", false, 12001},
      {"127.0.72.13:9900", "null", false, 12002},
      {"attacker.test:9900", "", false, 12003},
      {"127.0.72.13:9900", "http://127.0.72.13:9900", true, 12004},
      {"127.0.72.13:9900", "", true, 12005},
      {"localhost:9900", "", true, 12006},
  };
  for (const Case& c : cases) {
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    kolvi::beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.72.13"), 9900), ec);
    ASSERT_FALSE(ec) << ec.message();
    ws.set_option(websocket::stream_base::decorator([&c](websocket::request_type& req) {
      if (!c.origin.empty()) req.set(http::field::origin, c.origin);
    }));
    ws.handshake(c.host, "/?client_id=proxytest", ec);
    EXPECT_EQ(!ec, c.accepted) << "Host " << c.host << " Origin " << c.origin << ": "
                               << ec.message();
    if (ec) continue;
    auto packet = testing_support::MakePacket(c.cmd, kolvi::transport::MsgRequest);
    ws.binary(true);
    ws.write(net::buffer(*kolvi::proto::Encode(packet)), ec);
    EXPECT_FALSE(ec);
    // Passed on before the next case: a command that gets through is in the log.
    std::string logged = "recv cmd=" + std::to_string(c.cmd) + " ";
    for (int i = 0; i < 100 && sim.Log().find(logged) == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ws.next_layer().close(ec);
  }
  std::string log = sim.Stop();
  for (const Case& c : cases) {
    bool seen = log.find("recv cmd=" + std::to_string(c.cmd) + " ") != std::string::npos;
    EXPECT_EQ(seen, c.accepted) << "cmd " << c.cmd << " (Host " << c.host << ", Origin " << c.origin
                                << ")";
  }
  proxy.End();
  fs::remove(file);
}

}  // namespace
