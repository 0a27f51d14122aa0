/*
 * Builds the packets through one helper, which copies the device and client ids of the request so
 * that the result is addressed like it. Callers add the type, the command and the encoded data,
 * and Bytes turns the finished packet into what goes on the wire.
 */
#include "packets.h"

#include "kolvi/api/commands.h"
#include "kolvi/proto/codec.h"
#include "kolvi/transport/client.h"
#include "scenario.h"

namespace sim {

using namespace kolvi;

namespace {

WsPacket Packet(const WsPacket& request, uint32_t type, uint32_t cmd, std::string data) {
  WsPacket p;
  p.set_major_version(transport::WsMajorVersion);
  p.set_minor_version(transport::WsMinorVersion);
  p.set_device_id(request.device_id());
  p.set_module_id(api::ModuleIDForCmd(cmd));
  p.set_cmd(cmd);
  p.set_type(type);
  p.set_data(std::move(data));
  p.set_client_id(request.client_id());
  return p;
}

}  // namespace

WsPacket AnswerTo(const WsPacket& request) {
  WsPacket p = Packet(request, transport::MsgResponse, request.cmd(), std::string());
  // Packet derived the module from the command; a reply carries the request's own module id
  // instead, whatever it was.
  p.set_module_id(request.module_id());
  return p;
}

std::optional<WsPacket> StreamTypeFor(const WsPacket& request) {
  if (request.cmd() != api::CmdWideOpenCamera) return std::nullopt;
  ReqOpenCamera open;
  (void)proto::Decode(request.data(), open);
  StreamType stream;
  stream.set_stream_type(open.rtsp_encode_type());
  stream.set_cam_id(1);
  return Packet(request, transport::MsgNotification, kStreamTypeCmd,
                proto::Encode(stream).value_or(std::string()));
}

WsPacket FloodPacket(const WsPacket& request) {
  return Packet(request, transport::MsgNotification, kStreamTypeCmd, std::string());
}

WsPacket BigPacket(const WsPacket& request) {
  std::string data(kBigDataSize, '\0');
  // A fixed pattern that repeats every 251 bytes, so the content is the same on each call: it
  // starts 0, 131, 11 (262 % 251), 142.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  return Packet(request, transport::MsgNotification, kBigPacketCmd, std::move(data));
}

WsPacket SequencePacket(uint64_t number) {
  ComResWithInt value;
  // Going through uint32_t keeps the low 32 bits: 2^31 becomes -2147483648, and 2^32 + 5 becomes
  // 5.
  value.set_value(static_cast<int32_t>(static_cast<uint32_t>(number)));
  // No request precedes a numbered notification, so a blank one with device id 1 stands in for it.
  WsPacket request;
  request.set_device_id(1);
  return Packet(request, transport::MsgNotification, kSequenceCmd,
                proto::Encode(value).value_or(std::string()));
}

std::string Bytes(const WsPacket& packet) { return proto::Encode(packet).value_or(std::string()); }

}  // namespace sim
