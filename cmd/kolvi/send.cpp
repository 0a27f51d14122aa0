// kolvi send: one request, and the packet that answers it.

#include <google/protobuf/descriptor.h>

#include <fmt/core.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "exit_status.h"
#include "kolvi/api/client.h"
#include "kolvi/api/commands.h"
#include "map_options.h"
#include "names.h"
#include "options.h"
#include "output.h"
#include "packet_output.h"
#include "payload.h"
#include "subcommands.h"

namespace kolvi_cli {

namespace {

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
    "\n";

}  // namespace

int RunSend(SubcommandArgs words) {
  Args args(words);
  CommonOptions common;
  MapOptions maps;
  std::string reply, hex;
  bool text = false, noWait = false, haveHex = false;
  std::vector<std::string> positional;
  while (!args.Done()) {
    if (args.Flag("--help") || args.Flag("-h")) {
      Out(std::string(kUsage) + CommonHelp(kGroups) + "\n" + kMapHelp);
      return kOk;
    }
    if (ParseCommonOption(args, common, kGroups)) continue;
    if (ParseMapOption(args, maps)) continue;
    if (args.Value("--reply", reply)) continue;
    if (args.Value("--hex", hex)) {
      haveHex = true;
      continue;
    }
    if (args.Flag("--text")) {
      text = true;
    } else if (args.Flag("--no-wait")) {
      noWait = true;
    } else if (args.NextIsOption()) {
      args.Fail("unknown option " + args.Next());
    } else {
      positional.push_back(args.Next());
    }
  }
  if (args.failed()) return Fail(kBadInput, "send: " + args.error());
  if (auto bad = FinishConnectionOptions(common)) return Fail(kBadInput, "send: " + *bad);
  size_t wanted = haveHex ? 2 : 3;
  if (positional.empty() || positional.size() > wanted || (!haveHex && positional.size() == 2) ||
      (haveHex && text)) {
    return Fail(kBadInput, fmt::format("send: expected CMD [MESSAGE PAYLOAD]\n\n{}", kUsage));
  }

  // Everything is checked before the connection is opened.
  auto cmd = ParseCommand(positional[0]);
  if (!cmd) return Fail(kBadInput, "send: " + cmd.error());
  const google::protobuf::Descriptor* type = nullptr;
  if (positional.size() >= 2) {
    auto found = FindMessage(positional[1]);
    if (!found) return Fail(kBadInput, "send: " + found.error());
    type = *found;
  }
  std::string payload;
  if (haveHex || type) {
    auto given = PayloadText(haveHex ? hex : positional[2]);
    if (!given) return Fail(kBadInput, "send: " + given.error());
    auto form = haveHex ? PayloadForm::Hex : text ? PayloadForm::Text : PayloadForm::Json;
    auto bytes = EncodePayload(type, *given, form);
    if (!bytes) return Fail(kBadInput, "send: " + bytes.error());
    payload = std::move(*bytes);
  }
  auto decoders = maps.Make();
  if (!decoders) return Fail(kBadInput, "send: " + decoders.error());
  const google::protobuf::Descriptor* want = nullptr;
  if (!reply.empty()) {
    auto found = FindMessage(reply);
    if (!found) return Fail(kBadInput, "send: --reply: " + found.error());
    want = *found;
    decoders->Set(*cmd, Role::Response, want);
  }
  uint32_t module = common.module.value_or(kolvi::api::ModuleIDForCmd(*cmd));

  kolvi::transport::Client client(common.clientID, kolvi::api::DeviceID);
  if (auto opened = Open(client, common); !opened) {
    return Fail(kConnectionFailed, opened.error().message());
  }
  if (noWait) {
    auto sent = client.SendNotify(module, *cmd, payload, common.timeout);
    (void)client.Close();
    if (!sent) {
      return Fail(sent.error().kind() == kolvi::ErrorKind::Timeout ? kTimedOut : kConnectionFailed,
                  "send: " + sent.error().message());
    }
    return kOk;
  }
  auto answer = client.Send(module, *cmd, payload, common.timeout);
  auto received = std::chrono::system_clock::now();
  (void)client.Close();
  if (!answer) {
    return Fail(answer.error().kind() == kolvi::ErrorKind::Timeout ? kTimedOut : kConnectionFailed,
                "send: " + answer.error().message());
  }
  const WsPacket& packet = **answer;
  std::string line =
      common.json ? PacketJson(packet, "\"time\":" + JsonString(LocalTime(received, true)) + ",",
                               *decoders, common.secrets(), common.emitDefaults)
                  : PacketLine(packet, LocalTime(received, false), *decoders, common.secrets());
  if (!Out(line + "\n")) return kConnectionFailed;
  if (want) {
    // The line says "(not MESSAGE)" when the data does not decode; the status too.
    std::unique_ptr<google::protobuf::Message> m(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(want)->New());
    if (auto decoded = kolvi::proto::Decode(packet.data(), *m); !decoded) {
      return Fail(kConnectionFailed, "send: answer: " + decoded.error().message());
    }
  }
  return kOk;
}

}  // namespace kolvi_cli
