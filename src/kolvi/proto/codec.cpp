/*
 * Encodes and decodes protobuf messages, turning bad data into an Error that names the message
 * type. Encode first walks the message by reflection with FindInvalidUtf8, so that a string field
 * with broken UTF-8 is reported by its path, and only then serializes; Decode leaves the message
 * empty if parsing fails. A static initializer also routes libprotobuf's own log through
 * LogHandler for the whole process.
 */
#include "kolvi/proto/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/stubs/logging.h>

#include <fmt/core.h>

#include <vector>

#include "kolvi/common/logger.h"

namespace kolvi::proto {

namespace pb = google::protobuf;

namespace {

// libprotobuf reports a bad payload on its own log before the parse fails; the
// caller already reports the failure, so only fatal lines are kept, on our logger.
void LogHandler(pb::LogLevel level, const char* file, int line, const std::string& message) {
  if (level == pb::LOGLEVEL_FATAL) {
    log::Printf("[protobuf] {}:{}: {}", file, line, message);
  }
}

[[maybe_unused]] const bool kLogHandlerInstalled = [] {
  pb::SetLogHandler(&LogHandler);
  return true;
}();

// Finds the first string field holding invalid UTF-8; returns its path or empty.
std::string FindInvalidUtf8(const pb::Message& message, const std::string& prefix) {
  const pb::Reflection* reflection = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields gives only fields that are set, in order of field number, so "first" means the
  // lowest number at each level.
  reflection->ListFields(message, &fields);
  std::string scratch;
  for (const pb::FieldDescriptor* field : fields) {
    std::string path = prefix.empty() ? field->name() : prefix + "." + field->name();
    // Tests type() rather than cpp_type(), which is the same for string and bytes; a bytes field
    // may hold anything.
    if (field->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        int n = reflection->FieldSize(message, field);
        for (int i = 0; i < n; ++i) {
          const std::string& s =
              reflection->GetRepeatedStringReference(message, field, i, &scratch);
          if (!IsValidUtf8(s)) return fmt::format("{}[{}]", path, i);
        }
      } else if (!IsValidUtf8(reflection->GetStringReference(message, field, &scratch))) {
        return path;
      }
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        int n = reflection->FieldSize(message, field);
        for (int i = 0; i < n; ++i) {
          // The index goes into the prefix, so a bad string b in the third message of a is
          // reported as a[2].b.
          std::string found = FindInvalidUtf8(reflection->GetRepeatedMessage(message, field, i),
                                              fmt::format("{}[{}]", path, i));
          if (!found.empty()) return found;
        }
      } else {
        std::string found = FindInvalidUtf8(reflection->GetMessage(message, field), path);
        if (!found.empty()) return found;
      }
    }
  }
  return {};
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // C0 and C1 could only start overlong forms and 80 to BF are continuation bytes, so they fall
    // through to false, as do F5 and up. E2 82 AC passes: E2 asks for 3 bytes, 82 is within 80 to
    // BF, and AC has the top bits 10.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Must come before p[1] is read: a lead byte at the end of the text has nothing after it.
    if (static_cast<size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

std::expected<std::string, Error> Encode(const pb::Message& message) {
  std::string bad = FindInvalidUtf8(message, "");
  if (!bad.empty()) {
    return std::unexpected(Error(fmt::format("string field {}.{} is not valid UTF-8",
                                             message.GetDescriptor()->full_name(), bad)));
  }
  std::string out;
  if (!message.SerializeToString(&out)) {
    return std::unexpected(
        Error(fmt::format("cannot encode {}", message.GetDescriptor()->full_name())));
  }
  return out;
}

std::expected<void, Error> Decode(std::string_view bytes, pb::Message& message) {
  // ParseFromArray takes an int, so the size is tested before the cast.
  if (bytes.size() > static_cast<size_t>(INT32_MAX) ||
      !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // A failed parse can leave the fields read so far in the message.
    message.Clear();
    return std::unexpected(Error(fmt::format("cannot decode {}: invalid wire-format data",
                                             message.GetDescriptor()->full_name())));
  }
  return {};
}

}  // namespace kolvi::proto
