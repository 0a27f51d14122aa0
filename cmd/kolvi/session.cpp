// kolvi session: requests read one a line, sent over one connection in order,
// each after the one before has its answer, and every packet that arrives
// printed as it comes, the answers among them.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "args.h"
#include "conversation.h"
#include "exit_status.h"
#include "kolvi/api/client.h"
#include "kolvi/api/commands.h"
#include "kolvi/api/messages.h"
#include "line_reader.h"
#include "map_options.h"
#include "options.h"
#include "output.h"
#include "packet_output.h"
#include "request.h"
#include "stop_signal.h"
#include "subcommands.h"

namespace kolvi_cli {

using kolvi::api::MessageMap;
using kolvi::api::Role;

namespace {

constexpr const char* kUsage =
    "usage: kolvi session [OPTIONS] [FILE]\n"
    "\n"
    "Sends requests read one a line from FILE (or standard input, also as \"-\") over\n"
    "one connection, in order, each once the one before has its answer, and prints\n"
    "every packet that arrives as it comes, the answers among them, as `kolvi watch`\n"
    "prints them (with --json one JSON object a line; an answer's has \"line\": the\n"
    "number of the line that asked for it). A line is the words of `kolvi send`,\n"
    "quoted as in a shell (a payload may be @FILE, not -):\n"
    "\n"
    "  CmdWideOpenCamera ReqOpenCamera '{\"rtspEncodeType\": 1}' --reply ComResponse\n"
    "\n"
    "or one JSON object:\n"
    "\n"
    "  {\"cmd\": \"CmdWideOpenCamera\", \"message\": \"ReqOpenCamera\", \"payload\": "
    "{\"rtspEncodeType\": 1}}\n"
    "\n"
    "(\"text\" or \"hex\" instead of \"payload\"; \"module\", \"reply\", \"noWait\" as send's\n"
    "options). Blank lines and lines that start with # are passed over. At the end\n"
    "of the input it waits --grace seconds more for what the last request set off.\n"
    "A bad line, or a request without answer within --timeout, is reported on\n"
    "standard error with its line number and ends the session, nothing after it\n"
    "sent; with --keep-going it is passed over and the next line goes on.\n"
    "\n"
    "  --grace S          time to go on after the end of the input (default 1; 0: none)\n"
    "  --keep-going       pass over bad lines and unanswered requests\n"
    "\n"
    "Exit status: 0 every line sent and answered; 2 a bad line, 3 a request without\n"
    "answer (with --keep-going, the first such, once all lines are done); 1 the\n"
    "connection could not be opened or ended, or the input could not be read; 130\n"
    "or 143 on SIGINT or SIGTERM.\n"
    "\n";

constexpr unsigned kGroups = kConnectionOptions | kTimeoutOption | kOutputOptions;

// Bounds each single wait in the main loop, and so how long a signal, a new packet or a new line
// can go unnoticed while another is waited for.
constexpr auto kPoll = std::chrono::milliseconds(50);
// Output is gathered and written once per batch of events; this size forces an earlier write when
// a batch grows large.
constexpr size_t kFlushAt = size_t{64} * 1024;
// Events taken before the input is looked at again, so that a flood of
// packets does not hold the next request back for ever.
constexpr int kEventsAtOnce = 256;

// The # has to be the first character after the blanks. "  # note" is skipped, but in
// "CmdWideOpenCamera # note" it is an ordinary word and makes the request a bad one.
bool Skipped(const std::string& line) {
  size_t first = line.find_first_not_of(" \t");
  return first == std::string::npos || line[first] == '#';
}

}  // namespace

int RunSession(SubcommandArgs words) {
  Args args(words);
  CommonOptions common;
  MapOptions maps;
  std::chrono::milliseconds grace{1000};
  bool keepGoing = false;
  std::optional<std::string> file;
  std::string value;
  while (!args.Done()) {
    if (args.Flag("--help") || args.Flag("-h")) {
      Out(std::string(kUsage) + CommonHelp(kGroups) + "\n" + kMapHelp);
      return kOk;
    }
    if (ParseCommonOption(args, common, kGroups)) continue;
    if (ParseMapOption(args, maps)) continue;
    if (args.Value("--grace", value)) {
      if (args.failed()) break;
      if (value == "0") {
        grace = std::chrono::milliseconds(0);
      } else if (auto s = ParseSeconds(value)) {
        grace = *s;
      } else {
        args.Fail("--grace " + value + ": not a number of seconds (0 to 86400)");
      }
    } else if (args.Flag("--keep-going")) {
      keepGoing = true;
    } else if (args.Value("--module", value)) {
      args.Fail("--module goes on a line, for its request");
    } else if (!file && !args.NextIsOption()) {
      file = args.Next();
    } else {
      args.Fail("unexpected argument " + args.Next());
    }
  }
  if (args.failed()) return Fail(kBadInput, "session: " + args.error());
  if (auto bad = FinishConnectionOptions(common)) return Fail(kBadInput, "session: " + *bad);
  auto made = maps.Make();
  if (!made) return Fail(kBadInput, "session: " + made.error());
  const MessageMap decoders = std::move(*made);
  int input = STDIN_FILENO;
  std::string inputName = "standard input";
  if (file && *file != "-") {
    input = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    // Input that cannot be read is no bad input.
    if (input < 0)
      return Fail(kConnectionFailed, "session: " + *file + ": " + std::strerror(errno));
    inputName = *file;
  }

  // A signal cuts the session short: while connecting at once, after it once
  // what has arrived is printed; either way with 128 + its number. Taken before
  // the connection's thread starts, which inherits the mask.
  std::atomic<bool> connected{false}, stopRequested{false};
  StopOnSignal signals([&] {
    stopRequested.store(true);
    if (!connected.load()) {
      Err(fmt::format("kolvi session: interrupted while connecting to {}\n", common.Target()));
      std::_Exit(128 + signals.signal());
    }
  });

  kolvi::transport::Client client(common.clientID, kolvi::api::DeviceID, LinkOptions(common));
  Conversation conversation(client);  // subscribed before the first packet can come
  if (auto opened = Open(client, common); !opened) {
    return Fail(kConnectionFailed, opened.error().message());
  }
  connected.store(true);
  auto ended = client.Ended();
  LineReader lines(input);

  int status = kOk;
  auto failed = [&](int s) {
    if (status == kOk) status = s;
  };
  std::string buffer;
  bool outFailed = false;  // standard output failed: the session ends
  auto flush = [&] {
    if (!buffer.empty() && !outFailed && !Out(buffer)) {
      outFailed = true;
      failed(OutFailed("session"));
    }
    buffer.clear();
  };
  uint64_t askingLine = 0;  // the line of the request that waits for its answer
  MessageMap replyDecoders = decoders;
  auto print = [&](const WsPacket& packet, bool reply) {
    const MessageMap& with = reply ? replyDecoders : decoders;
    auto now = std::chrono::system_clock::now();
    if (common.json) {
      std::string leading = "\"time\":" + JsonString(LocalTime(now, true)) + ",";
      if (reply) leading += fmt::format("\"line\":{},", askingLine);
      buffer += PacketJson(packet, leading, with, common.secrets(), common.emitDefaults);
    } else {
      buffer += PacketLine(packet, LocalTime(now, false), with, common.secrets());
    }
    buffer += '\n';
    if (buffer.size() >= kFlushAt) flush();
  };
  auto report = [&](uint64_t line, const std::string& what) {
    flush();
    Err(fmt::format("kolvi: session: {} line {}: {}\n", inputName, line, what));
  };

  bool inputDone = false, done = false;
  std::optional<std::chrono::steady_clock::time_point> graceEnd;
  while (!done && !outFailed && !stopRequested.load()) {
    // What has arrived, and the waiting request's end.
    auto wait = conversation.waiting() ? kPoll : std::chrono::milliseconds(0);
    if (inputDone && !conversation.waiting()) {
      if (!graceEnd) graceEnd = std::chrono::steady_clock::now() + grace;
      wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                            *graceEnd - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0), kPoll);
    }
    bool idle = false;  // nothing more has arrived
    for (int i = 0; i < kEventsAtOnce; ++i) {
      auto event = conversation.Next(i == 0 ? wait : std::chrono::milliseconds(0));
      if (!event) {
        idle = true;
        break;
      }
      if (event->kind == Conversation::Event::Failed) {
        const kolvi::Error& error = *event->error;
        bool timedOut = error.kind() == kolvi::ErrorKind::Timeout;
        report(askingLine, "no answer: " + error.message());
        failed(timedOut ? kTimedOut : kConnectionFailed);
        if (!timedOut || !keepGoing) done = true;
        break;
      }
      print(*event->packet, event->kind == Conversation::Event::Reply);
    }
    flush();
    if (done) break;
    if (idle && !conversation.waiting() &&
        ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      Err("kolvi: session: " + ended.get().message() + "\n");
      failed(kConnectionFailed);
      break;
    }
    if (conversation.waiting()) continue;
    if (inputDone) {
      if (std::chrono::steady_clock::now() >= *graceEnd) break;
      continue;
    }

    // The next request.
    auto next = lines.Next(kPoll);
    switch (next.status) {
      case LineReader::Status::Waiting: continue;
      case LineReader::Status::End: inputDone = true; continue;
      case LineReader::Status::Failed:
        flush();
        Err(fmt::format("kolvi: session: read {}: {}\n", inputName, std::strerror(next.error)));
        failed(kConnectionFailed);
        done = true;
        continue;
      case LineReader::Status::TooLong:
        report(lines.number(), "longer than 1 MiB");
        failed(kBadInput);
        done = !keepGoing;
        continue;
      case LineReader::Status::Line: break;
    }
    if (Skipped(next.line)) continue;
    auto request = ParseRequestLine(next.line);
    if (!request) {
      report(lines.number(), request.error());
      failed(kBadInput);
      done = !keepGoing;
      continue;
    }
    askingLine = lines.number();
    replyDecoders = decoders;
    if (request->reply) replyDecoders.Set(request->cmd, Role::Response, request->reply);
    if (auto started = conversation.Start(*request, common.timeout); !started) {
      bool timedOut = started.error().kind() == kolvi::ErrorKind::Timeout;
      report(askingLine, "send: " + started.error().message());
      failed(timedOut ? kTimedOut : kConnectionFailed);
      done = !timedOut || !keepGoing;
    }
  }
  flush();
  // Ended in order, so that a last request sent with noWait is read before the
  // link goes; a signal does not wait for it. What arrives meanwhile is not
  // printed, so it does not hold the reader that reads the peer's answer.
  conversation.Release();
  (void)(stopRequested.load() ? client.Close() : client.Finish(std::chrono::seconds(2)));
  if (input != STDIN_FILENO) ::close(input);
  if (stopRequested.load()) {
    Err(fmt::format("kolvi session: interrupted ({})\n",
                    signals.signal() == SIGINT ? "SIGINT" : "SIGTERM"));
    return 128 + signals.signal();
  }
  return status;
}

}  // namespace kolvi_cli
