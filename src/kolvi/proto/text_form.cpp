/*
 * Prints protobuf messages as single-line text and hides the string fields whose names mark them
 * as secret. Hiding works in two ways: a printer that writes a mask while the message itself stays
 * unchanged, and a recursive walk that overwrites the values in the message. Both use the same
 * name test, so an entry added to the list takes effect in both.
 */
#include "kolvi/proto/text_form.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <array>
#include <memory>
#include <vector>

#include "kolvi/proto/descriptor.h"

namespace kolvi::proto {

namespace pb = google::protobuf;

namespace {

// Names are compared whole and by exact case, so "psd" does not cover "ble_psd", which needs its
// own entry.
constexpr std::array<std::string_view, 7> kSecretNames = {"psd", "ble_psd", "psw",  "password",
                                                          "ak",  "sk",      "token"};

// Prints a secret's value as "***"; an empty value stays empty.
class MaskedValue : public pb::TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string& value,
                   pb::TextFormat::BaseTextGenerator* generator) const override {
    if (value.empty()) {
      generator->PrintLiteral("\"\"");
    } else {
      generator->PrintLiteral("\"***\"");
    }
  }
};

std::unique_ptr<pb::TextFormat::Printer> MakePrinter(Secrets secrets) {
  auto printer = std::make_unique<pb::TextFormat::Printer>();
  printer->SetSingleLineMode(true);
  printer->SetUseUtf8StringEscaping(true);
  if (secrets == Secrets::Masked) {
    // Every secret field of the catalogue gets the masking printer, so nesting
    // and repetition need no special case.
    const pb::FileDescriptor* file = File_kolvi_proto();
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* type = file->message_type(i);
      for (int f = 0; f < type->field_count(); ++f) {
        const pb::FieldDescriptor* field = type->field(f);
        // Registration hands the new object over to the printer, so each field needs an instance
        // of its own; a shared one would be deleted more than once.
        if (IsSecretField(*field)) printer->RegisterFieldValuePrinter(field, new MaskedValue);
      }
    }
  }
  return printer;
}

}  // namespace

bool IsSecretField(const pb::FieldDescriptor& field) {
  // MaskSecrets relies on this test: Reflection's string accessors abort on a field of another C++
  // type, such as a number under a secret name.
  if (field.type() != pb::FieldDescriptor::TYPE_STRING) return false;
  for (std::string_view name : kSecretNames) {
    if (field.name() == name) return true;
  }
  return false;
}

void MaskSecrets(pb::Message& message) {
  const pb::Reflection* reflection = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields yields only the fields that are present, so MutableMessage below does not create
  // submessages that were absent.
  reflection->ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    if (IsSecretField(*field)) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          // Empty elements stay empty and the element count is kept, so {"", "abc"} becomes {"",
          // "***"}.
          if (!reflection->GetRepeatedString(message, field, i).empty()) {
            reflection->SetRepeatedString(&message, field, i, "***");
          }
        }
      } else {
        reflection->SetString(&message, field, "***");  // listed, so not empty
      }
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          MaskSecrets(*reflection->MutableRepeatedMessage(&message, field, i));
        }
      } else {
        MaskSecrets(*reflection->MutableMessage(&message, field));
      }
    }
  }
}

std::string TextForm(const pb::Message& message, Secrets secrets) {
  // Both printers are built on the first call and then kept, because the masked one has to walk
  // the whole catalogue.
  static const auto masked = MakePrinter(Secrets::Masked);
  static const auto shown = MakePrinter(Secrets::Shown);
  std::string out;
  (secrets == Secrets::Masked ? masked : shown)->PrintToString(message, &out);
  // Single-line mode leaves a blank after the last field.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string EnumText(const pb::EnumDescriptor& type, int value) {
  // A number that the enum does not define gives its decimal digits instead of a name.
  if (const pb::EnumValueDescriptor* v = type.FindValueByNumber(value)) return v->name();
  return std::to_string(value);
}

}  // namespace kolvi::proto
