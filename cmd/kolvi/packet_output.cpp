#include "packet_output.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <fmt/core.h>

#include <ctime>
#include <memory>

#include "kolvi/api/commands.h"
#include "kolvi/proto/codec.h"
#include "kolvi/proto/json.h"

namespace kolvi_cli {

namespace pb = google::protobuf;

namespace {

constexpr size_t kHexBytes = 32;

std::unique_ptr<pb::Message> DecodeAs(const pb::Descriptor* type, const std::string& data) {
  if (!type) return nullptr;
  // The prototype belongs to the generated factory and is shared; New() gives a fresh message that
  // this unique_ptr owns.
  std::unique_ptr<pb::Message> m(
      pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
  // Null stands for both "no type" and "does not decode", so a caller that must tell them apart
  // looks at the type it passed in.
  if (!kolvi::proto::Decode(data, *m)) return nullptr;
  return m;
}

std::string Hex(std::string_view bytes, size_t limit) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    // Without the cast a byte above 0x7f could be a negative char and print with a minus sign
    // instead of as two digits such as "ff".
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

}  // namespace

std::string TypeName(uint32_t type) {
  switch (type) {
    case 0: return "request";
    case 1: return "response";
    case 2: return "notification";
    case 3: return "reply";
    default: return std::to_string(type);
  }
}

std::string LocalTime(std::chrono::system_clock::time_point t, bool iso) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  // Division rounds towards zero, so a time before the epoch needs a borrow: -1 ms gives 0 s and
  // -1 ms, which becomes -1 s and 999 ms.
  if (milli < 0) {
    milli += 1000;
    --seconds;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  char buf[64];
  if (!iso) {
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return fmt::format("{}.{:03}", buf, milli);
  }
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is in seconds east of UTC. The sign is taken off before the split, so that -12600
  // gives -210 minutes and prints "-03:30", not a minus sign in both parts.
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{}.{:03}{}{:02}:{:02}", buf, milli, sign, offset / 60, offset % 60);
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each group of three bytes, the last perhaps partial, takes four characters: 4 bytes give (4 +
  // 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts keep a byte above 0x7f from being sign-extended over the bits of its
    // neighbours.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two give three and "=": the byte 0x4d becomes
  // "TQ==". The missing low bits are zero.
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string PacketLine(const WsPacket& packet, std::string_view time,
                       const kolvi::api::MessageMap& decoders, kolvi::proto::Secrets secrets) {
  const kolvi::api::Choice choice = decoders.FindForType(packet.cmd(), packet.type());
  const pb::Descriptor* type = choice.type;
  std::string_view byName = choice.source == kolvi::api::Source::ByName ? " (by name)" : "";
  std::string out = fmt::format("{} cmd={}", time, packet.cmd());
  if (auto name = kolvi::api::CommandName(packet.cmd()); !name.empty()) {
    out += ' ';
    out += name;
  }
  out += fmt::format(" module={} type={} data={} bytes", packet.module_id(),
                     TypeName(packet.type()), packet.data().size());
  if (auto decoded = DecodeAs(type, packet.data())) {
    out += fmt::format(" {}{} {{{}}}", type->name(), byName,
                       kolvi::proto::TextForm(*decoded, secrets));
  } else if (!packet.data().empty()) {
    out += type ? fmt::format(" (not {}{})", type->name(), byName) : " (no message known)";
    out += " hex=" + Hex(packet.data(), kHexBytes);
  }
  return out;
}

std::string PacketJson(const WsPacket& packet, std::string_view leading,
                       const kolvi::api::MessageMap& decoders, kolvi::proto::Secrets secrets,
                       bool emitDefaults) {
  std::string out = "{";
  out += leading;
  out += fmt::format("\"cmd\":{}", packet.cmd());
  if (auto name = kolvi::api::CommandName(packet.cmd()); !name.empty()) {
    out += ",\"name\":" + JsonString(name);
  }
  const kolvi::api::Choice choice = decoders.FindForType(packet.cmd(), packet.type());
  const pb::Descriptor* type = choice.type;
  std::unique_ptr<pb::Message> decoded = DecodeAs(type, packet.data());
  // Base64 hides nothing: with secrets masked, data that holds one is given as
  // the encoding of the masked message instead, and says so.
  std::string data = packet.data();
  bool masked = false;
  if (decoded && secrets == kolvi::proto::Secrets::Masked) {
    std::unique_ptr<pb::Message> copy(decoded->New());
    copy->CopyFrom(*decoded);
    kolvi::proto::MaskSecrets(*copy);
    std::string maskedBytes = copy->SerializeAsString();
    if (maskedBytes != decoded->SerializeAsString()) {
      data = std::move(maskedBytes);
      masked = true;
    }
  }
  out += fmt::format(",\"module\":{},\"type\":{},\"data\":\"{}\"", packet.module_id(),
                     JsonString(TypeName(packet.type())), Base64(data));
  if (masked) out += ",\"masked\":true";
  if (decoded) {
    if (auto json = kolvi::proto::ToJson(*decoded, secrets, emitDefaults)) {
      out += ",\"message\":" + JsonString(type->name());
      if (choice.source == kolvi::api::Source::ByName) out += ",\"by\":\"name\"";
      out += ",\"decoded\":" + *json;
    }
  }
  return out + "}";
}

}  // namespace kolvi_cli
