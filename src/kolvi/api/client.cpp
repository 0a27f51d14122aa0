/*
 * Passes a command to the transport, with the module worked out from its number.
 */
#include "kolvi/api/client.h"

#include "kolvi/api/commands.h"

namespace kolvi::api {

std::expected<transport::Packet, Error> Telescope::SendRaw(uint32_t cmd, std::string_view data) {
  return t_.Send(ModuleIDForCmd(cmd), cmd, data, RequestTimeout);
}

}  // namespace kolvi::api
