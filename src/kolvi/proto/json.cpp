#include "kolvi/proto/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <fmt/core.h>

#include <memory>
#include <optional>
#include <vector>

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

// What libprotobuf's parser takes and the JSON mapping does not: a bool given as a
// string ("yes", "no", "1" and "true" all went in), a field given twice (under
// either of its names). Numbers in strings are the mapping's own, and pass.
std::optional<std::string> CheckValue(const json::Value& v, const pb::FieldDescriptor& f,
                                      const std::string& path);

std::optional<std::string> CheckObject(const json::Value& v, const pb::Descriptor& type,
                                       const std::string& path) {
  std::vector<int> seen;
  for (const auto& [key, member] : v.members) {
    const pb::FieldDescriptor* f = FieldOfKey(type, key);
    if (!f) continue;  // the parser has refused unknown fields already
    std::string at = path.empty() ? f->name() : path + "." + f->name();
    for (int n : seen) {
      if (n == f->number()) return fmt::format("({}): the field is given twice", at);
    }
    seen.push_back(f->number());
    if (member.kind == json::Value::Kind::Null) continue;
    if (f->is_repeated()) {
      for (const json::Value& item : member.items) {
        if (auto bad = CheckValue(item, *f, at)) return bad;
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
        "({}): {} is no bool; a bool is true or false", path,
        v.kind == json::Value::Kind::String ? "\"" + v.text + "\"" : std::string(KindName(v.kind)));
  }
  if (f.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && v.kind == json::Value::Kind::Object) {
    return CheckObject(v, *f.message_type(), path);
  }
  return std::nullopt;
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

std::expected<void, Error> FromJson(std::string_view json, pb::Message& message) {
  const std::string& type = message.GetDescriptor()->full_name();
  message.Clear();
  // libprotobuf's parser passes some malformed UTF-8 through into string fields,
  // so the input is checked whole first; escapes are checked after the parse.
  if (!IsValidUtf8(json)) {
    return std::unexpected(Error(fmt::format("parse JSON as {}: input is not valid UTF-8", type)));
  }
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  auto status =
      pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), &message, options);
  if (!status.ok()) {
    message.Clear();
    return std::unexpected(
        Error(fmt::format("parse JSON as {}: {}", type, std::string(status.message()))));
  }
  // libprotobuf is kind to what JSON refuses; the text is read again to the letter.
  auto strict = json::Parse(json);
  std::optional<std::string> bad;
  if (!strict) {
    bad = strict.error();
  } else {
    bad = CheckObject(*strict, *message.GetDescriptor(), "");
  }
  if (bad) {
    message.Clear();
    return std::unexpected(Error(fmt::format("parse JSON as {}: {}", type, *bad)));
  }
  // A "\udc00" escape decodes to bytes that are no UTF-8; Encode finds its field.
  if (auto encoded = Encode(message); !encoded) {
    message.Clear();
    return std::unexpected(Error(fmt::format("parse JSON as {}", type), encoded.error()));
  }
  return {};
}

}  // namespace kolvi::proto
