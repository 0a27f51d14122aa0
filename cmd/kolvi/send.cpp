// kolvi send: one request, and the packet that answers it.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <fmt/core.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "cmd_filter.h"
#include "conversation.h"
#include "exit_status.h"
#include "kolvi/api/client.h"
#include "kolvi/api/commands.h"
#include "kolvi/proto/codec.h"
#include "map_options.h"
#include "options.h"
#include "output.h"
#include "packet_output.h"
#include "request.h"
#include "stop_signal.h"
#include "subcommands.h"

namespace kolvi_cli {

namespace {

// The most the telescope is waited for to answer the closing handshake.
constexpr auto kFinishTimeout = std::chrono::seconds(2);

// Used for both parsing and the help text, so the options accepted and the options listed stay the
// same.
constexpr unsigned kGroups = kConnectionOptions | kRequestOptions | kOutputOptions;

constexpr const char* kUsage =
    "usage: kolvi send [OPTIONS] CMD [MESSAGE PAYLOAD]\n"
    "       kolvi send [OPTIONS] CMD [MESSAGE] --hex HEX\n"
    "\n"
    "Sends one request under the command number CMD (a number, or a name that\n"
    "`kolvi list` shows) and prints the packet of the same number that answers it.\n"
    "PAYLOAD is the catalogue message MESSAGE in protobuf JSON (or text form with\n"
    "--text); without MESSAGE the payload is empty. PAYLOAD and HEX may be - (read\n"
    "from standard input) or @FILE (read from FILE). Example:\n"
    "\n"
    "  kolvi send CmdWideOpenCamera ReqOpenCamera '{\"rtspEncodeType\": 1}' --reply ComResponse\n"
    "\n"
    "  --reply MESSAGE    decode the answer's data as MESSAGE (else as --map, --as or\n"
    "                     the guess by name say, see `kolvi describe CMD`)\n"
    "  --text             PAYLOAD is in protobuf text form (\"rtsp_encode_type: 1\")\n"
    "  --hex HEX          the payload's bytes in hexadecimal (checked against MESSAGE if given)\n"
    "  --no-wait          send and return at once, without waiting for an answer\n"
    "  --watch S          after the answer, print for S seconds more every packet that\n"
    "                     arrives on the connection (what the request set off), as\n"
    "                     `kolvi watch` prints them\n"
    "  --cmd LIST         with --watch: only these command numbers, as for watch\n"
    "\n";

}  // namespace

namespace {

std::string Printed(const WsPacket& packet, const CommonOptions& common,
                    const kolvi::api::MessageMap& decoders) {
  auto now = std::chrono::system_clock::now();
  return common.json ? PacketJson(packet, "\"time\":" + JsonString(LocalTime(now, true)) + ",",
                                  decoders, common.secrets(), common.emitDefaults)
                     : PacketLine(packet, LocalTime(now, false), decoders, common.secrets());
}

// Separates a request that ran out of time from every other failure, so that a script can tell
// them apart by the exit status.
int StatusOf(const kolvi::Error& error) {
  return error.kind() == kolvi::ErrorKind::Timeout ? kTimedOut : kConnectionFailed;
}

// With --reply, an answer whose data is not that message fails the run; its line
// says "(not MESSAGE)".
int CheckReply(const WsPacket& packet, const Request& request) {
  if (!request.reply) return kOk;
  // The generated factory makes only message types compiled into the program and returns null for
  // others, so request.reply must be a descriptor from the generated pool.
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(request.reply)->New());
  if (auto decoded = kolvi::proto::Decode(packet.data(), *m); !decoded) {
    return Fail(kConnectionFailed, "send: answer: " + decoded.error().message());
  }
  return kOk;
}

// The request, its answer, and then for `watchFor` every packet that arrives,
// on one connection: what a request sets off comes only to the connection that
// sent it.
int SendAndWatch(const Request& request, const CommonOptions& common,
                 const kolvi::api::MessageMap& decoders, const std::vector<Range>& ranges,
                 std::chrono::milliseconds watchFor) {
  kolvi::transport::Client client(common.clientID, kolvi::api::DeviceID, LinkOptions(common));
  Conversation conversation(client);
  if (auto opened = Open(client, common); !opened) {
    return Fail(kConnectionFailed, opened.error().message());
  }
  auto ended = client.Ended();
  if (auto started = conversation.Start(request, common.timeout); !started) {
    return Fail(StatusOf(started.error()), "send: " + started.error().message());
  }
  int status = kOk;
  // The packets before the answer are not what it set off.
  while (conversation.waiting()) {
    auto event = conversation.Next(std::chrono::milliseconds(50));
    if (!event || event->kind == Conversation::Event::Packet) continue;
    if (event->kind == Conversation::Event::Failed) {
      return Fail(StatusOf(*event->error), "send: " + event->error->message());
    }
    if (!Out(Printed(*event->packet, common, decoders) + "\n")) return OutFailed("send");
    status = CheckReply(*event->packet, request);
  }
  auto deadline = std::chrono::steady_clock::now() + watchFor;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    auto event = conversation.Next(std::min(left, std::chrono::milliseconds(50)));
    if (!event) {
      if (ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        Err("kolvi: send: " + ended.get().message() + "\n");
        if (status == kOk) status = kConnectionFailed;
        break;
      }
      continue;
    }
    if (!Kept(ranges, event->packet->cmd())) continue;
    if (!Out(Printed(*event->packet, common, decoders) + "\n")) return OutFailed("send");
  }
  (void)client.Close();
  return status;
}

}  // namespace

int RunSend(SubcommandArgs words) {
  Args args(words);
  CommonOptions common;
  MapOptions maps;
  RequestWords request;
  std::optional<std::chrono::milliseconds> watchFor;
  std::vector<Range> ranges;
  std::string value;
  while (!args.Done()) {
    if (args.Flag("--help") || args.Flag("-h")) {
      Out(std::string(kUsage) + CommonHelp(kGroups) + "\n" + kMapHelp);
      return kOk;
    }
    if (ParseCommonOption(args, common, kGroups)) continue;
    if (ParseMapOption(args, maps)) continue;
    if (ParseRequestOption(args, request)) continue;
    if (args.Value("--watch", value)) {
      if (args.failed()) break;
      watchFor = ParseSeconds(value);
      if (!watchFor) args.Fail("--watch " + value + ": not a number of seconds above 0");
    } else if (args.Value("--cmd", value)) {
      if (args.failed()) break;
      if (auto bad = ParseRanges(value, ranges)) args.Fail("--cmd " + value + ": " + *bad);
    } else if (args.NextIsOption()) {
      args.Fail("unknown option " + args.Next());
    } else {
      request.positional.push_back(args.Next());
    }
  }
  if (args.failed()) return Fail(kBadInput, "send: " + args.error());
  if (auto bad = FinishConnectionOptions(common)) return Fail(kBadInput, "send: " + *bad);
  if (auto bad = PositionalError(request)) {
    // The whole usage only when nothing was given; else what is missing or too many.
    return Fail(kBadInput,
                fmt::format("send: {}{}", *bad,
                            request.positional.empty() ? "\n\n" + std::string(kUsage) : ""));
  }
  if (!ranges.empty() && !watchFor) return Fail(kBadInput, "send: --cmd goes with --watch");
  // Everything is checked before the connection is opened.
  request.module = common.module;
  auto built = BuildRequest(request, StdinPayload::Allowed);
  if (!built) return Fail(kBadInput, "send: " + built.error());
  auto decoders = maps.Make();
  if (!decoders) return Fail(kBadInput, "send: " + decoders.error());
  if (built->reply) decoders->Set(built->cmd, kolvi::api::Role::Response, built->reply);
  // A signal cuts the run short at once, with 128 + its number, wherever it is:
  // the connect, the wait for the answer or the watch have nothing to finish.
  // Taken before the connection's thread starts, which inherits the mask.
  StopOnSignal signals([&] {
    Err(fmt::format("kolvi send: interrupted ({})\n",
                    signals.signal() == SIGINT ? "SIGINT" : "SIGTERM"));
    std::_Exit(128 + signals.signal());
  });
  if (watchFor) return SendAndWatch(*built, common, *decoders, ranges, *watchFor);

  kolvi::transport::Client client(common.clientID, kolvi::api::DeviceID, LinkOptions(common));
  if (auto opened = Open(client, common); !opened) {
    return Fail(kConnectionFailed, opened.error().message());
  }
  if (built->noWait) {
    auto sent = client.SendNotify(built->module, built->cmd, built->payload, common.timeout);
    // Written is not yet read: ended in order, or the telescope's unread packets
    // would make the close a reset that can take the request with it.
    (void)client.Finish(kFinishTimeout);
    if (!sent) return Fail(StatusOf(sent.error()), "send: " + sent.error().message());
    return kOk;
  }
  auto answer = client.Send(built->module, built->cmd, built->payload, common.timeout);
  std::string line = answer ? Printed(**answer, common, *decoders) : "";
  (void)client.Close();
  if (!answer) return Fail(StatusOf(answer.error()), "send: " + answer.error().message());
  if (!Out(line + "\n")) return OutFailed("send");
  return CheckReply(**answer, *built);
}

}  // namespace kolvi_cli
