#pragma once
// JSON read to the letter of RFC 8259, for input that libprotobuf's own parser
// would take too kindly: it passes single-quoted and bare keys, trailing commas
// and a key given twice. Values keep their JSON kind, so that a caller can tell
// the string "true" from the literal.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolvi::proto::json {

struct Member;

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;             // a string's contents, unescaped, or a number as written
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in order, keys unique

  // The member of that key, or null.
  const Value* Find(std::string_view key) const;
};

// A vector may hold a type not yet complete; a pair may not.
struct Member {
  std::string key;
  Value value;
};

// "a string", "a number", ...: for error messages.
std::string_view KindName(Value::Kind kind);

// Parses one JSON value that makes up the whole text (blanks around it allowed).
// Errors read "line L column C: WHAT". Arrays and objects nested deeper than
// kMaxJsonDepth (kolvi/proto/json.h) are refused before anything is parsed.
std::expected<Value, std::string> Parse(std::string_view text);

// The place of the bracket where arrays and objects nest deeper than `limit`
// ("line L column C: nested deeper than N"), or nothing: one pass that counts
// '[' and '{' outside strings and takes no other notice of the text.
std::optional<std::string> TooDeep(std::string_view text, int limit);

}  // namespace kolvi::proto::json
