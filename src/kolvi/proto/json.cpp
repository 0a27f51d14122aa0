#include "kolvi/proto/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <fmt/core.h>

#include <memory>

#include "kolvi/proto/codec.h"

namespace kolvi::proto {

namespace pb = google::protobuf;

std::expected<std::string, Error> ToJson(const pb::Message& message, Secrets secrets) {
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
  // A "\udc00" escape decodes to bytes that are no UTF-8; Encode finds its field.
  if (auto encoded = Encode(message); !encoded) {
    message.Clear();
    return std::unexpected(Error(fmt::format("parse JSON as {}", type), encoded.error()));
  }
  return {};
}

}  // namespace kolvi::proto
