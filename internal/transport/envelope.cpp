#include "transport/envelope.h"

#include "proto/codec.h"
#include "transport/packet.h"

namespace kolvi::transport {

std::expected<std::string, Error> EncodeRequest(std::string_view clientID, uint32_t deviceID,
                                                uint32_t moduleID, uint32_t cmd,
                                                std::string_view data) {
  // Checking the one string field is all that the generic encoder's UTF-8 walk
  // would do, without reflection on every request.
  if (!proto::IsValidUtf8(clientID)) {
    return std::unexpected(
        Error("marshal WsPacket", Error("string field WsPacket.client_id is not valid UTF-8")));
  }
  WsPacket request;
  request.set_major_version(WsMajorVersion);
  request.set_minor_version(WsMinorVersion);
  request.set_device_id(deviceID);
  request.set_module_id(moduleID);
  request.set_cmd(cmd);
  request.set_type(MsgRequest);
  request.set_data(data.data(), data.size());
  request.set_client_id(clientID.data(), clientID.size());
  std::string bytes;
  if (!request.SerializeToString(&bytes)) {
    return std::unexpected(Error("marshal WsPacket", Error("cannot encode WsPacket")));
  }
  return bytes;
}

}  // namespace kolvi::transport
