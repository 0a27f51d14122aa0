#include "kolvi/transport/envelope.h"

#include <climits>

#include "kolvi/proto/codec.h"
#include "kolvi/proto/kolvi.pb.h"

namespace kolvi::transport {

namespace {

// --- Encoding ---

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// What a field takes on the wire; proto3 leaves out a zero or an empty value.
size_t ScalarSize(uint32_t v) { return v == 0 ? 0 : 1 + VarintSize(v); }
size_t BytesSize(std::string_view v) { return v.empty() ? 0 : 1 + VarintSize(v.size()) + v.size(); }

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutScalar(std::string& out, unsigned char tag, uint32_t v) {
  if (v == 0) return;
  out.push_back(static_cast<char>(tag));
  PutVarint(out, v);
}

void PutBytes(std::string& out, unsigned char tag, std::string_view v) {
  if (v.empty()) return;
  out.push_back(static_cast<char>(tag));
  PutVarint(out, v.size());
  out.append(v);
}

}  // namespace

std::expected<std::string, Error> EncodeRequest(std::string_view clientID, uint32_t deviceID,
                                                uint32_t moduleID, uint32_t cmd,
                                                std::string_view data) {
  // The standard encoder would only log a bad string and send it anyway.
  if (!proto::IsValidUtf8(clientID)) {
    return std::unexpected(Error("marshal WsPacket",
                                 Error("string field WsPacket.client_id is not valid UTF-8"),
                                 ErrorKind::EncodeFailed));
  }
  size_t size = ScalarSize(WsMajorVersion) + ScalarSize(WsMinorVersion) + ScalarSize(deviceID) +
                ScalarSize(moduleID) + ScalarSize(cmd) + ScalarSize(MsgRequest) + BytesSize(data) +
                BytesSize(clientID);
  // As the standard encoder, refuse what a 32-bit length cannot describe.
  if (size > INT_MAX) {
    return std::unexpected(
        Error("marshal WsPacket", Error("cannot encode WsPacket"), ErrorKind::EncodeFailed));
  }
  // Field by field in number order, the form the standard encoder writes, without
  // building a message first.
  std::string bytes;
  bytes.reserve(size);
  PutScalar(bytes, 0x08, WsMajorVersion);
  PutScalar(bytes, 0x10, WsMinorVersion);
  PutScalar(bytes, 0x18, deviceID);
  PutScalar(bytes, 0x20, moduleID);
  PutScalar(bytes, 0x28, cmd);
  PutScalar(bytes, 0x30, MsgRequest);
  PutBytes(bytes, 0x3A, data);
  PutBytes(bytes, 0x42, clientID);
  return bytes;
}

std::expected<void, Error> DecodeEnvelope(std::string_view bytes, WsPacket& out) {
  return proto::Decode(bytes, out);
}

}  // namespace kolvi::transport
