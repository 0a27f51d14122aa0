#pragma once
// The lines of a recording as JSON text, printed by libprotobuf's JSON utilities.

#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace kolvi::recording {

// A message (a Line or a Header) as one line of JSON, without the newline.
std::string ToJsonLine(const google::protobuf::Message& line);

// One JSON object with the members of `a` and then those of `b`; both are
// objects on one line, as ToJsonLine prints them.
std::string JoinObjects(std::string_view a, std::string_view b);

}  // namespace kolvi::recording
