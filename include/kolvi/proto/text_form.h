#pragma once
// The one-line text form of catalogue messages and enumeration values, used by
// every log line and tool. Wi-Fi and device passwords and cloud keys are masked
// unless a caller asks for them explicitly; encoded bytes are never changed.

#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <string_view>

namespace google::protobuf {
class EnumDescriptor;
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace kolvi::proto {

enum class Secrets { Masked, Shown };

// The message in protobuf text format on one line ("cmd: 12000 data: \"\\020\\001\"").
std::string TextForm(const google::protobuf::Message& message, Secrets secrets = Secrets::Masked);

// Replaces the value of every non-empty secret field, at any depth, with "***";
// for output forms that have no masking of their own (JSON).
void MaskSecrets(google::protobuf::Message& message);

// True for the string fields that hold a password, key or token.
bool IsSecretField(const google::protobuf::FieldDescriptor& field);

// The value's name, or its number in decimal when the enumeration does not declare it.
std::string EnumText(const google::protobuf::EnumDescriptor& type, int value);

template <typename E>
std::string EnumText(E value) {
  return EnumText(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace kolvi::proto
