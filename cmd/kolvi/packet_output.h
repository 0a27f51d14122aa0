#pragma once
// The printed form of one packet, shared by every subcommand that shows packets:
// one text line, or one JSON object (a line of JSON Lines). The data is decoded
// where its message is known, else shown in hex (text) or only in base64 (JSON).

#include <chrono>
#include <string>
#include <string_view>

#include "kolvi/api/messages.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/proto/text_form.h"

namespace kolvi_cli {

// "request", "response", "notification", "reply", or the number.
std::string TypeName(uint32_t type);

// Local time: "14:03:07.123" (text) or "2026-05-01T14:03:07.123+02:00" (ISO 8601).
std::string LocalTime(std::chrono::system_clock::time_point t, bool iso);

std::string Base64(std::string_view bytes);

// "TIME cmd=15234 name module=9 type=notification data=4 bytes StreamType {stream_type: 1 cam_id:
// 1}"; no name where the number has none; "ReqSetExp (by name) {...}" where the message is the
// guess by name; "(no message known) hex=..." (the first 32 bytes) where none is known, "(not
// MESSAGE) hex=..." where the data does not decode as it.
std::string PacketLine(const WsPacket& packet, std::string_view time,
                       const kolvi::api::MessageMap& decoders, kolvi::proto::Secrets secrets);

// {LEADING"cmd":..,"name":..,"module":..,"type":..,"data":BASE64,"message":..,"decoded":{..}};
// `leading` is inserted as it is after the brace, e.g. "\"time\":\"...\"," (a caller's
// own fields). "by":"name" follows "message" where that is the guess by name. With
// `emitDefaults`, "decoded" holds the fields at their default value too.
std::string PacketJson(const WsPacket& packet, std::string_view leading,
                       const kolvi::api::MessageMap& decoders, kolvi::proto::Secrets secrets,
                       bool emitDefaults = false);

// A JSON string literal of UTF-8 text.
std::string JsonString(std::string_view text);

}  // namespace kolvi_cli
