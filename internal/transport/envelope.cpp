#include "transport/envelope.h"

#include <climits>

#include "proto/codec.h"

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

// --- Decoding ---

// Reads a varint of at most five bytes whose value fits 32 bits; false for any
// other form (longer, overflowing or cut short), which the generated parser judges.
bool ReadLongVarint32(const unsigned char*& p, const unsigned char* end, uint32_t& value) {
  uint32_t v = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (p == end) return false;
    uint32_t byte = *p++;
    if (shift == 28 && byte > 0x0F) return false;
    v |= (byte & 0x7F) << shift;
    if (byte < 0x80) {
      value = v;
      return true;
    }
  }
  return false;
}

// Most values of the envelope fit one byte.
inline bool ReadVarint32(const unsigned char*& p, const unsigned char* end, uint32_t& value) {
  if (p != end && *p < 0x80) {
    value = *p++;
    return true;
  }
  return ReadLongVarint32(p, end, value);
}

inline bool IsAscii(const unsigned char* p, size_t n) {
  unsigned char any = 0;
  for (size_t i = 0; i < n; ++i) any |= p[i];
  return any < 0x80;
}

// The hand walk; false, with `out` untouched, if the envelope needs the generated
// parser. Repeated fields are taken as the generated parser takes them: the last wins.
bool DecodeByHand(std::string_view bytes, WsPacket& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  uint32_t scalar[7] = {};    // fields 1 to 6, by number
  std::string_view field[2];  // 7 data, 8 client_id
  while (p != end) {
    unsigned char tag = *p++;
    unsigned number = tag >> 3;
    if ((tag & 7) == 0 && number >= 1 && number <= 6) {
      if (!ReadVarint32(p, end, scalar[number])) return false;
    } else if (tag == 0x3A || tag == 0x42) {  // length-delimited 7 and 8
      uint32_t len = 0;
      if (!ReadVarint32(p, end, len) || len > static_cast<size_t>(end - p)) return false;
      field[number - 7] = {reinterpret_cast<const char*>(p), len};
      p += len;
    } else {
      return false;
    }
  }
  std::string_view data = field[0], client = field[1];
  if (!IsAscii(reinterpret_cast<const unsigned char*>(client.data()), client.size()) &&
      !proto::IsValidUtf8(client)) {
    return false;
  }
  out.set_major_version(scalar[1]);
  out.set_minor_version(scalar[2]);
  out.set_device_id(scalar[3]);
  out.set_module_id(scalar[4]);
  out.set_cmd(scalar[5]);
  out.set_type(scalar[6]);
  // Assigned in place, so that a reused packet keeps its buffers (the generated
  // setters build a new string each time); clearing keeps an empty field as it is.
  if (data.empty()) {
    out.clear_data();
  } else {
    out.mutable_data()->assign(data);
  }
  if (client.empty()) {
    out.clear_client_id();
  } else {
    out.mutable_client_id()->assign(client);
  }
  return true;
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

std::expected<Decoded, Error> DecodeEnvelope(std::string_view bytes, WsPacket& out) {
  if (DecodeByHand(bytes, out)) return Decoded::ByHand;
  if (auto parsed = proto::Decode(bytes, out); !parsed) return std::unexpected(parsed.error());
  return Decoded::ByParser;
}

}  // namespace kolvi::transport
