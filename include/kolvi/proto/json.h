#pragma once
// Catalogue messages in protobuf's JSON form, for tools and scripts. Output masks
// the same secret fields as the text form unless asked not to; input is strict:
// unknown fields, values of the wrong type and strings that are not UTF-8 are
// refused, and the error names the field by the keys as written
// ("shootingSchedule.shootingTasks[1].code: ..."; an unknown one with the fields
// near it) and what was wrong with it.

#include <expected>
#include <string>
#include <string_view>

#include "kolvi/common/error.h"
#include "kolvi/proto/text_form.h"

namespace google::protobuf {
class Message;
}

namespace kolvi::proto {

// The message as one JSON object on one line, with the schema's JSON field names
// ("rtspEncodeType"); fields at their default value are left out.
std::expected<std::string, Error> ToJson(const google::protobuf::Message& message,
                                         Secrets secrets = Secrets::Masked);
// As above; with `emitDefaults`, fields at their default value are printed too
// ("code": 0), repeated ones as [].
std::expected<std::string, Error> ToJson(const google::protobuf::Message& message, Secrets secrets,
                                         bool emitDefaults);

// How deep arrays and objects may nest in JSON input. The catalogue's deepest
// message needs 7, one more inside a session's request line.
inline constexpr int kMaxJsonDepth = 64;

// Refuses JSON whose arrays and objects nest deeper than `limit`, in one pass that
// counts brackets outside strings and nothing else; whether the text is JSON at
// all is left to the parser. libprotobuf's parser takes time that grows much
// faster than the nesting (a google.protobuf.Struct is any depth), so every JSON
// reader here calls this first. The error reads "line L column C: nested deeper
// than 64" at the bracket that goes past the limit.
std::expected<void, Error> CheckJsonDepth(std::string_view json, int limit = kMaxJsonDepth);

// Replaces the message's contents with the JSON object's; accepts both the JSON
// names and the schema's field names. The text must be JSON as RFC 8259 writes it
// (keys and strings in double quotes, no trailing comma, no key twice) and each
// value of the kind the protobuf JSON mapping gives its field: a bool is true or
// false; a number may also be a string holding one ("1"), and a float "NaN",
// "Infinity" or "-Infinity"; an enum is its value's name or its number; null
// leaves a field at its default; arrays and objects nest at most kMaxJsonDepth
// deep. On failure the message is cleared.
std::expected<void, Error> FromJson(std::string_view json, google::protobuf::Message& message);

}  // namespace kolvi::proto
