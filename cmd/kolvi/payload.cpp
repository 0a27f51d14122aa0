/*
 * Reads the text of a payload argument and turns it into the bytes to send. PayloadText fetches
 * the text from the argument, a file or standard input, and EncodePayload then converts it by the
 * chosen form. JSON and text form are parsed into a message of the given type and encoded from it,
 * while hex gives the bytes directly. Failures come back as a message string in the std::expected.
 */
#include "payload.h"

#include <fcntl.h>
#include <unistd.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kolvi/common/hex.h"
#include "kolvi/proto/codec.h"
#include "kolvi/proto/json.h"

namespace kolvi_cli {

namespace pb = google::protobuf;

namespace {

// Keeps the first error the text parser reports, with its place.
class FirstError : public pb::io::ErrorCollector {
 public:
  void AddError(int line, pb::io::ColumnNumber column, const std::string& message) override {
    // The parser counts lines and columns from zero, so its 0 and 4 are shown as "1:5".
    if (text.empty()) text = fmt::format("{}:{}: {}", line + 1, column + 1, message);
  }
  std::string text;
};

constexpr size_t kMaxPayloadText = size_t{64} * 1024 * 1024;

std::expected<std::string, std::string> ReadAll(int fd, const std::string& what) {
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(what + ": " + std::strerror(errno));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each append, so the text can pass the limit by at most one buffer before it is
    // refused; exactly 64 MiB is still taken.
    if (text.size() > kMaxPayloadText) return std::unexpected(what + ": larger than 64 MiB");
  }
}

}  // namespace

std::expected<std::string, std::string> PayloadText(const std::string& arg) {
  if (arg == "-") return ReadAll(STDIN_FILENO, "standard input");
  if (!arg.starts_with("@")) return arg;
  std::string path = arg.substr(1);
  // A FIFO is read as it comes (`@<(command)`), so the open may wait for its writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path + ": " + std::strerror(errno));
  auto text = ReadAll(fd, path);
  ::close(fd);
  return text;
}

std::expected<std::string, std::string> EncodePayload(const pb::Descriptor* type,
                                                      std::string_view text, PayloadForm form) {
  if (form == PayloadForm::Hex) {
    auto bytes = kolvi::ParseHex(text);
    if (!bytes) return std::unexpected("bad hex: " + std::string(text));
    // The decoding is a check and its message is dropped: the bytes returned are those given, not
    // a new encoding of them.
    if (type) {
      std::unique_ptr<pb::Message> m(
          pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
      if (auto decoded = kolvi::proto::Decode(*bytes, *m); !decoded) {
        return std::unexpected(decoded.error().message());
      }
    }
    return *bytes;
  }
  // From here on `type` must not be null, as JSON and text form have no meaning without a message
  // to parse into.
  std::unique_ptr<pb::Message> m(
      pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
  if (form == PayloadForm::Json) {
    if (auto parsed = kolvi::proto::FromJson(text, *m); !parsed) {
      return std::unexpected(parsed.error().message());
    }
  } else {
    if (!kolvi::proto::IsValidUtf8(text)) {
      return std::unexpected(
          fmt::format("parse text as {}: input is not valid UTF-8", type->name()));
    }
    pb::TextFormat::Parser parser;
    FirstError errors;
    parser.RecordErrorsTo(&errors);
    // A field name the message does not have fails the parse, so a misspelt one is reported and
    // not dropped.
    parser.AllowUnknownField(false);
    if (!parser.ParseFromString(std::string(text), m.get())) {
      return std::unexpected(fmt::format("parse text as {}: {}", type->name(), errors.text));
    }
  }
  auto encoded = kolvi::proto::Encode(*m);
  if (!encoded) return std::unexpected(encoded.error().message());
  return *encoded;
}

}  // namespace kolvi_cli
