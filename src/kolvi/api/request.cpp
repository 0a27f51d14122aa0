#include "kolvi/api/request.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <fmt/core.h>

#include <memory>

#include "kolvi/common/hex.h"
#include "kolvi/proto/codec.h"
#include "kolvi/proto/json.h"

namespace kolvi::api {

namespace pb = google::protobuf;

namespace {

// Keeps the first error the text parser reports, with its place.
class FirstError : public pb::io::ErrorCollector {
 public:
  void AddError(int line, pb::io::ColumnNumber column, const std::string& message) override {
    if (text.empty()) text = fmt::format("{}:{}: {}", line + 1, column + 1, message);
  }
  std::string text;
};

}  // namespace

std::expected<std::string, Error> EncodePayload(const pb::Descriptor* type, std::string_view text,
                                                PayloadForm form) {
  if (form == PayloadForm::Hex) {
    auto bytes = ParseHex(text);
    if (!bytes) return std::unexpected(Error("bad hex: " + std::string(text)));
    if (type) {
      std::unique_ptr<pb::Message> m(
          pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
      if (auto decoded = proto::Decode(*bytes, *m); !decoded) {
        return std::unexpected(decoded.error());
      }
    }
    return *bytes;
  }
  std::unique_ptr<pb::Message> m(
      pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
  if (form == PayloadForm::Json) {
    if (auto parsed = proto::FromJson(text, *m); !parsed) return std::unexpected(parsed.error());
  } else {
    if (!proto::IsValidUtf8(text)) {
      return std::unexpected(
          Error(fmt::format("parse text as {}: input is not valid UTF-8", type->name())));
    }
    pb::TextFormat::Parser parser;
    FirstError errors;
    parser.RecordErrorsTo(&errors);
    parser.AllowUnknownField(false);
    if (!parser.ParseFromString(std::string(text), m.get())) {
      return std::unexpected(Error(fmt::format("parse text as {}: {}", type->name(), errors.text)));
    }
  }
  auto encoded = proto::Encode(*m);
  if (!encoded) return std::unexpected(encoded.error());
  return *encoded;
}

}  // namespace kolvi::api
