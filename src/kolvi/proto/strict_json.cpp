#include "kolvi/proto/strict_json.h"

#include "kolvi/proto/json.h"

#include <fmt/core.h>

#include <cstdint>
#include <utility>

namespace kolvi::proto::json {

namespace {

// Where the text is: "line L column C", both from 1.
std::string Place(std::string_view text, size_t at) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Value, std::string> Run() {
    // The recursion below is bounded by the same depth; this refuses it first.
    if (auto deep = TooDeep(s_, kMaxJsonDepth)) return std::unexpected(*deep);
    Value v;
    if (!value(v, 0)) return std::unexpected(error_);
    blanks();
    if (at_ < s_.size()) return fail("text after the JSON value");
    return v;
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) {
    error_ = fmt::format("{}: {}", Place(s_, at_), what);
    return std::unexpected(error_);
  }
  bool failed(std::string_view what) {
    fail(what);
    return false;
  }

  void blanks() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
      ++at_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value(Value& v, int depth) {
    blanks();
    if (at_ >= s_.size()) return failed("a value is missing");
    char c = s_[at_];
    // `depth` arrays and objects hold this value.
    if ((c == '{' || c == '[') && depth >= kMaxJsonDepth) {
      return failed(fmt::format("nested deeper than {}", kMaxJsonDepth));
    }
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.kind = Value::Kind::String;
      return string(v.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    if (literal("true") || literal("false")) {
      v.kind = Value::Kind::Bool;
      v.boolean = c == 't';
      return true;
    }
    if (literal("null")) {
      v.kind = Value::Kind::Null;
      return true;
    }
    if (c == '\'') return failed("strings and keys are in double quotes, not single");
    return failed(fmt::format("unexpected '{}'", c));
  }

  bool object(Value& v, int depth) {
    v.kind = Value::Kind::Object;
    ++at_;
    blanks();
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return true;
    }
    while (true) {
      blanks();
      if (at_ >= s_.size()) return failed("the object is not closed");
      // An empty object returned above, so a '}' here follows a comma, as in {"a":1,}.
      if (s_[at_] == '}') return failed("a comma before '}'");
      if (s_[at_] != '"') {
        return failed(s_[at_] == '\'' ? "keys are in double quotes, not single"
                                      : "a key must be a string in double quotes");
      }
      size_t keyAt = at_;
      std::string key;
      if (!string(key)) return false;
      if (v.Find(key)) {
        at_ = keyAt;
        return failed(fmt::format("the key \"{}\" is given twice", key));
      }
      blanks();
      if (at_ >= s_.size() || s_[at_] != ':') return failed("':' after a key");
      ++at_;
      Value member;
      if (!value(member, depth + 1)) return false;
      v.members.push_back(Member{std::move(key), std::move(member)});
      blanks();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < s_.size() && s_[at_] == '}') {
        ++at_;
        return true;
      }
      return failed("',' or '}' after a member");
    }
  }

  bool array(Value& v, int depth) {
    v.kind = Value::Kind::Array;
    ++at_;
    blanks();
    if (at_ < s_.size() && s_[at_] == ']') {
      ++at_;
      return true;
    }
    while (true) {
      blanks();
      // No test for the end of the text is needed here, as value reports it: [1, gives "a value is
      // missing".
      if (at_ < s_.size() && s_[at_] == ']') return failed("a comma before ']'");
      Value item;
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      blanks();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < s_.size() && s_[at_] == ']') {
        ++at_;
        return true;
      }
      return failed("',' or ']' after an item");
    }
  }

  bool digits() {
    size_t start = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool number(Value& v) {
    size_t start = at_;
    if (s_[at_] == '-') ++at_;
    if (at_ < s_.size() && s_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return failed("a digit after '-'");
    }
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      if (!digits()) return failed("a digit after '.'");
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!digits()) return failed("a digit in the exponent");
    }
    // Reached with a digit only after a lone leading 0, since digits takes all it finds: 012 stops
    // after the 0 and is refused, while 0.12 and 10 pass.
    if (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') {
      return failed("a number does not begin with 0");
    }
    v.kind = Value::Kind::Number;
    v.text = std::string(s_.substr(start, at_ - start));
    return true;
  }

  bool hex4(uint32_t& out) {
    if (at_ + 4 > s_.size()) return failed("four hex digits after \\u");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[at_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        --at_;
        return failed("four hex digits after \\u");
      }
    }
    return true;
  }

  // Lead byte, then six bits a byte: U+20AC gives E2 82 AC. The caller has already refused or
  // joined surrogates, so cp is a code point of at most U+10FFFF.
  static void utf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // At the opening quote; the bytes between are taken as they are (the caller
  // has checked that the text is UTF-8).
  bool string(std::string& out) {
    ++at_;
    while (true) {
      if (at_ >= s_.size()) return failed("the string is not closed");
      char c = s_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      // The cast matters where char is signed: bytes from 0x80 up, parts of UTF-8 sequences, would
      // be negative and be refused.
      if (static_cast<unsigned char>(c) < 0x20) return failed("a control character in a string");
      if (c != '\\') {
        out += c;
        ++at_;
        continue;
      }
      ++at_;
      if (at_ >= s_.size()) return failed("the string is not closed");
      char e = s_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return failed("a lone low surrogate escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (s_.substr(at_, 2) != "\\u") return failed("a lone high surrogate escape");
            at_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return failed("a lone high surrogate escape");
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8(cp, out);
          break;
        }
        default: --at_; return failed(fmt::format("unknown escape \\{}", e));
      }
    }
  }

  std::string_view s_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace

// The pointer leads into members, so do not keep it across a change to them. object asks here
// before it adds a member, so keys within one parsed object are unique.
const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Names come with their article where they need one, to fit into a sentence such as "a number is
// no bool".
std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "a bool";
    case Value::Kind::Number: return "a number";
    case Value::Kind::String: return "a string";
    case Value::Kind::Array: return "an array";
    case Value::Kind::Object: return "an object";
  }
  return "a value";
}

std::expected<Value, std::string> Parse(std::string_view text) { return Parser(text).Run(); }

std::optional<std::string> TooDeep(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote among them
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return fmt::format("{}: nested deeper than {}", Place(text, i), limit);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace kolvi::proto::json
