/*
 * Builds the JSON object that describes one packet. The plain fields go through a protobuf message
 * and its JSON printer; if the decoder map knows the packet's command and the data parses as that
 * message, its JSON is then spliced into the finished text. Data that does not decode costs only
 * that last member, not the object.
 */
#include "kolvi/record/packet_object.h"

#include <fmt/chrono.h>
#include <fmt/core.h>
#include <google/protobuf/util/json_util.h>

#include <ctime>
#include <memory>

#include "kolvi/api/commands.h"
#include "kolvi/proto/codec.h"
#include "kolvi/proto/json.h"
#include "kolvi/transport/packet.h"

namespace kolvi::recording {

namespace pb = google::protobuf;

std::string LocalTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  std::time_t seconds = system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // time_t holds whole seconds, so the milliseconds are taken from the epoch count: one that ends
  // in 5007 leaves 7, printed as ".007".
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  // The stamp takes 19 characters for a four-digit year and the offset 5, each plus a terminating
  // zero.
  char stamp[32], offset[8];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(offset, sizeof offset, "%z", &local);  // +0100
  std::string_view zone(offset);
  if (zone.size() == 5) {  // ISO 8601 writes the offset's minutes after a colon
    return fmt::format("{}.{:03}{}:{}", stamp, ms, zone.substr(0, 3), zone.substr(3));
  }
  return fmt::format("{}.{:03}{}", stamp, ms, zone);
}

std::string TypeName(uint32_t type) {
  switch (type) {
    case transport::MsgRequest: return "request";
    case transport::MsgResponse: return "response";
    case transport::MsgNotification: return "notification";
    case transport::MsgReply: return "reply";
    default: return std::to_string(type);
  }
}

// The descriptor of a generated message lives as long as the process, so the map can hold a bare
// pointer to it.
Decoders DefaultDecoders() { return {{15234, StreamType::descriptor()}}; }

namespace {

// The data decoded as its message, in JSON form; empty when it does not decode.
std::string DecodedJson(const pb::Descriptor* type, const std::string& data,
                        proto::Secrets secrets) {
  // The generated factory serves only types compiled into the program and returns null for others,
  // so the descriptors in a Decoders map must come from generated messages. The prototype stays
  // with the factory; New gives an object that the caller owns.
  std::unique_ptr<pb::Message> m(
      pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
  if (!proto::Decode(data, *m)) return {};
  // A failed conversion to JSON gives the same empty string as data that does not decode, and
  // PacketJson then leaves the member out.
  return proto::ToJson(*m, secrets).value_or(std::string());
}

}  // namespace

std::string PacketJson(const WsPacket& packet, std::chrono::system_clock::time_point when,
                       const Decoders& decoders, proto::Secrets secrets) {
  Line line;
  line.set_time(LocalTime(when));
  line.set_cmd(packet.cmd());
  line.set_name(std::string(api::CommandName(packet.cmd())));
  line.set_module(packet.module_id());
  line.set_type(TypeName(packet.type()));
  line.set_data(packet.data());
  std::string out = ToJsonLine(line);
  // "decoded" is printed from the message itself rather than through the Line's
  // Struct field, which would lose the order of the message's fields.
  if (auto known = decoders.find(packet.cmd()); known != decoders.end()) {
    if (std::string decoded = DecodedJson(known->second, packet.data(), secrets);
        !decoded.empty()) {
      // Reopens the object by dropping its closing brace: {"time":"T"} becomes
      // {"time":"T","decoded":{...}}. This needs text that ends exactly in "}" and has a member
      // before the comma, which the time set above provides.
      out.pop_back();
      out += ",\"decoded\":" + decoded + "}";
    }
  }
  return out;
}

std::string JoinObjects(std::string_view a, std::string_view b) {
  if (a.size() <= 2) return std::string(b);
  // This also protects substr(1) below, which throws on an empty view.
  if (b.size() <= 2) return std::string(a);
  std::string out(a.substr(0, a.size() - 1));
  out += ',';
  out += b.substr(1);
  return out;
}

std::string ToJsonLine(const pb::Message& line) {
  std::string out;
  pb::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  // Line and Header only hold fields that always print.
  (void)pb::util::MessageToJsonString(line, &out, options);
  return out;
}

}  // namespace kolvi::recording
