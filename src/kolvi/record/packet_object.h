#pragma once
// One packet as a JSON object: the fields that `kolvi watch --json` prints and
// that every line of a recording starts with.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/proto/text_form.h"
#include "kolvi/record/recording.pb.h"

namespace google::protobuf {
class Descriptor;
}

namespace kolvi::recording {

// Local time in ISO 8601 with milliseconds and the offset ("2026-12-20T05:33:00.123+01:00").
std::string LocalTime(std::chrono::system_clock::time_point when);

// "request", "response", "notification", "reply", or the number for any other type.
std::string TypeName(uint32_t type);

// Which catalogue message the data of a command number holds: 15234 (the stream
// type) is known, others are added from the command line (--as CMD=MESSAGE).
using Decoders = std::map<uint32_t, const google::protobuf::Descriptor*>;
Decoders DefaultDecoders();

// The packet's object on one line of JSON: time, cmd, name (when the command is
// named), module, type, data and, where the message is known and its data
// decodes, decoded (the message's own JSON form, in its field order; secrets
// masked unless shown).
std::string PacketJson(const WsPacket& packet, std::chrono::system_clock::time_point when,
                       const Decoders& decoders, proto::Secrets secrets);

// A message (a Line or a Header) as one line of JSON, without the newline.
std::string ToJsonLine(const google::protobuf::Message& line);

// One JSON object with the members of `a` and then those of `b`; both are
// objects as ToJsonLine prints them.
std::string JoinObjects(std::string_view a, std::string_view b);

}  // namespace kolvi::recording
