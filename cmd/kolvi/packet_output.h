#pragma once
// The printed form of one packet, shared by every subcommand that shows packets:
// one text line, or one JSON object (a line of JSON Lines). The data is decoded
// where its message is known, else shown in hex (text) or only in base64 (JSON).

#include <chrono>
#include <string>
#include <string_view>

#include "decoders.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/proto/text_form.h"

namespace kolvi_cli {

// "request", "response", "notification", "reply", or the number.
std::string TypeName(uint32_t type);

// Local time: "14:03:07.123" (text) or "2026-05-01T14:03:07.123+02:00" (ISO 8601).
std::string LocalTime(std::chrono::system_clock::time_point t, bool iso);

std::string Base64(std::string_view bytes);

// "TIME cmd=15234 name module=9 type=notification data=4 bytes {stream_type: 1 cam_id: 1}";
// no name where the number has none, hex of the first 32 bytes where no message is known.
std::string PacketLine(const WsPacket& packet, std::string_view time, const Decoders& decoders,
                       kolvi::proto::Secrets secrets);

// {LEADING"cmd":..,"name":..,"module":..,"type":..,"data":BASE64,"decoded":{..}}; `leading`
// is inserted as it is after the brace, e.g. "\"time\":\"...\"," (a caller's own fields).
std::string PacketJson(const WsPacket& packet, std::string_view leading, const Decoders& decoders,
                       kolvi::proto::Secrets secrets);

// A JSON string literal of UTF-8 text.
std::string JsonString(std::string_view text);

}  // namespace kolvi_cli
