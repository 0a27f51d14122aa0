#include "kolvi/proto/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <fmt/core.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "kolvi/common/near_names.h"
#include "kolvi/proto/codec.h"
#include "kolvi/proto/strict_json.h"

namespace kolvi::proto {

namespace pb = google::protobuf;

namespace {

const pb::FieldDescriptor* FieldOfKey(const pb::Descriptor& type, std::string_view key) {
  for (int i = 0; i < type.field_count(); ++i) {
    const pb::FieldDescriptor* f = type.field(i);
    if (f->name() == key || f->json_name() == key) return f;
  }
  return nullptr;
}

// google.protobuf.Value, Struct and the like take any JSON: nothing to check.
bool TakesAnyJson(const pb::Descriptor& type) {
  return type.file()->name().starts_with("google/protobuf/");
}

// The fields' names in the form the key is written in: the schema's for a key
// with an underscore, else the JSON names.
std::vector<std::string_view> FieldNames(const pb::Descriptor& type, std::string_view key) {
  bool schema = key.find('_') != std::string_view::npos;
  std::vector<std::string_view> names;
  for (int i = 0; i < type.field_count(); ++i) {
    names.push_back(schema ? type.field(i)->name() : type.field(i)->json_name());
  }
  return names;
}

// Paths name the keys as the user wrote them: "shootingSchedule.shootingTasks[1].code".
std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Read before libprotobuf's parser, so that the error names the place as the
// user wrote it: an unknown key (with the near names), a field given twice (under
// either of its names), and what the parser takes and the JSON mapping does not,
// a bool given as a string ("yes", "no", "1" and "true" all went in). Numbers in
// strings are the mapping's own, and pass.
std::optional<std::string> CheckValue(const json::Value& v, const pb::FieldDescriptor& f,
                                      const std::string& path);

std::optional<std::string> CheckObject(const json::Value& v, const pb::Descriptor& type,
                                       const std::string& path) {
  if (TakesAnyJson(type)) return std::nullopt;
  if (v.kind != json::Value::Kind::Object) {
    return fmt::format("{}{} where an object belongs", path.empty() ? "" : path + ": ",
                       KindName(v.kind));
  }
  std::vector<std::pair<int, std::string_view>> seen;  // field number, key
  for (const auto& [key, member] : v.members) {
    std::string at = Join(path, key);
    const pb::FieldDescriptor* f = FieldOfKey(type, key);
    if (!f) {
      // The outermost type is the one the caller named; a nested one is named here.
      // With nothing near, a short list of fields is given whole.
      auto names = FieldNames(type, key);
      std::string near = NearText(key, names);
      if (near.empty() && !names.empty() && names.size() <= 8) {
        near = " (fields: " + std::string(names[0]);
        for (size_t i = 1; i < names.size(); ++i) near += ", " + std::string(names[i]);
        near += ")";
      }
      return fmt::format("{}: unknown field{}{}", at, path.empty() ? "" : " of " + type.name(),
                         near);
    }
    for (const auto& [number, earlier] : seen) {
      if (number == f->number()) {
        return fmt::format("{}: the field is given twice (as {} and {})", at, earlier, key);
      }
    }
    seen.emplace_back(f->number(), key);
    if (member.kind == json::Value::Kind::Null) continue;
    if (f->is_repeated() && member.kind == json::Value::Kind::Array) {
      for (size_t i = 0; i < member.items.size(); ++i) {
        if (auto bad = CheckValue(member.items[i], *f, fmt::format("{}[{}]", at, i))) return bad;
      }
    } else if (auto bad = CheckValue(member, *f, at)) {
      return bad;
    }
  }
  return std::nullopt;
}

std::optional<std::string> CheckValue(const json::Value& v, const pb::FieldDescriptor& f,
                                      const std::string& path) {
  if (f.cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL && v.kind != json::Value::Kind::Bool) {
    return fmt::format(
        "{}: {} is no bool; a bool is true or false", path,
        v.kind == json::Value::Kind::String ? "\"" + v.text + "\"" : std::string(KindName(v.kind)));
  }
  if (f.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && v.kind == json::Value::Kind::Object) {
    return CheckObject(v, *f.message_type(), path);
  }
  return std::nullopt;
}

// libprotobuf's path ("shooting_schedule.shooting_tasks[1].code", schema names)
// in the keys the user wrote, found in the text as read; a step not found stays
// as it is.
std::string UserPath(std::string_view path, const json::Value& root, const pb::Descriptor& top) {
  const json::Value* at = &root;
  const pb::Descriptor* type = &top;
  std::string out;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view step = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    std::string_view name = step.substr(0, step.find('['));
    std::string_view index = step.substr(name.size());
    const json::Value* next = nullptr;
    const pb::FieldDescriptor* field = nullptr;
    if (at && type && at->kind == json::Value::Kind::Object) {
      for (const auto& [key, member] : at->members) {
        const pb::FieldDescriptor* f = FieldOfKey(*type, key);
        if (f && f->name() == name) {
          next = &member;
          field = f;
          out = Join(out, key) + std::string(index);
          break;
        }
      }
    }
    if (!next) out = Join(out, step);
    if (next && !index.empty()) {
      size_t i = 0;
      auto [end, ec] = std::from_chars(index.data() + 1, index.data() + index.size(), i);
      (void)end;
      next = ec == std::errc() && next->kind == json::Value::Kind::Array && i < next->items.size()
                 ? &next->items[i]
                 : nullptr;
    }
    at = next;
    type = field ? field->message_type() : nullptr;
  }
  return out;
}

// libprotobuf's error in the user's words: "(shooting_schedule.lock): invalid
// value true for type TYPE_INT32" is "shootingSchedule.lock: invalid value true
// for type int32".
std::string UserError(std::string why, const json::Value& root, const pb::Descriptor& top) {
  std::string path, key;
  if (why.starts_with('(')) {
    size_t close = why.find(')');
    if (close != std::string::npos) {
      path = UserPath(std::string_view(why).substr(1, close - 1), root, top);
      why.erase(0, close + 1);
      if (why.starts_with(": ")) {
        why.erase(0, 2);
      } else if (why.starts_with(' ')) {
        why.erase(0, 1);  // "(path) key: what", the key as written
        size_t colon = why.find(": ");
        if (colon != std::string::npos) {
          path = Join(path, why.substr(0, colon));
          why.erase(0, colon + 2);
        }
      }
    }
  }
  if (size_t at = why.find("for type TYPE_"); at != std::string::npos) {
    size_t from = at + 9, to = from + 5;
    size_t end = to;
    while (end < why.size() && (std::isupper(static_cast<unsigned char>(why[end])) ||
                                std::isdigit(static_cast<unsigned char>(why[end])))) {
      ++end;
    }
    std::string scalar = why.substr(to, end - to);
    for (char& c : scalar) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    why.replace(from, end - from, scalar);
  }
  if (size_t at = why.find("type.googleapis.com/"); at != std::string::npos) {
    why.erase(at, std::string_view("type.googleapis.com/").size());
  }
  if (why == "Proto field is not repeating, cannot start list.") {
    why = "an array where one value belongs";
  }
  return path.empty() ? why : path + ": " + why;
}

}  // namespace

std::expected<std::string, Error> ToJson(const pb::Message& message, Secrets secrets) {
  return ToJson(message, secrets, false);
}

std::expected<std::string, Error> ToJson(const pb::Message& message, Secrets secrets,
                                         bool emitDefaults) {
  const pb::Message* shown = &message;
  std::unique_ptr<pb::Message> masked;
  if (secrets == Secrets::Masked) {
    masked.reset(message.New());
    masked->CopyFrom(message);
    MaskSecrets(*masked);
    shown = masked.get();
  }
  pb::util::JsonPrintOptions options;
  options.preserve_proto_field_names = false;
  options.always_print_primitive_fields = emitDefaults;
  std::string out;
  if (auto status = pb::util::MessageToJsonString(*shown, &out, options); !status.ok()) {
    return std::unexpected(
        Error(fmt::format("print {} as JSON: {}", message.GetDescriptor()->full_name(),
                          std::string(status.message()))));
  }
  return out;
}

std::expected<void, Error> CheckJsonDepth(std::string_view json, int limit) {
  if (auto deep = json::TooDeep(json, limit)) return std::unexpected(Error(*deep));
  return {};
}

std::expected<void, Error> FromJson(std::string_view json, pb::Message& message) {
  const pb::Descriptor& descriptor = *message.GetDescriptor();
  const std::string context = "parse JSON as " + descriptor.full_name();
  auto fail = [&](std::string why) {
    message.Clear();
    return std::unexpected(Error(context, Error(std::move(why))));
  };
  message.Clear();
  // Before anything else reads it: the parsers' time grows with the depth.
  if (auto deep = json::TooDeep(json, kMaxJsonDepth)) return fail(*deep);
  // libprotobuf's parser passes some malformed UTF-8 through into string fields,
  // so the input is checked whole first; escapes are checked after the parse.
  if (!IsValidUtf8(json)) return fail("input is not valid UTF-8");
  // libprotobuf is kind to what JSON refuses, and its errors name the schema's
  // fields: the text is read to the letter first, and checked against the type.
  auto strict = json::Parse(json);
  if (!strict) return fail(strict.error());
  if (auto bad = CheckObject(*strict, descriptor, "")) return fail(*bad);
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  auto status =
      pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), &message, options);
  if (!status.ok()) return fail(UserError(std::string(status.message()), *strict, descriptor));
  // A "\udc00" escape decodes to bytes that are no UTF-8; Encode finds its field.
  if (auto encoded = Encode(message); !encoded) {
    message.Clear();
    return std::unexpected(Error(context, encoded.error()));
  }
  return {};
}

}  // namespace kolvi::proto
