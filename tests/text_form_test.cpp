// The text form of messages and enumeration values.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "kolvi/proto/codec.h"
#include "kolvi/proto/descriptor.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/proto/text_form.h"

namespace {

namespace pb = google::protobuf;
using kolvi::proto::EnumText;
using kolvi::proto::Secrets;
using kolvi::proto::TextForm;

// Covers enumerations declared at the top level and inside a message, and the overload that takes
// a descriptor and a plain number. The numbers 9 and -3 have no declared name, so they come out as
// digits.
TEST(EnumText, NamesDeclaredValuesAndShowsOthersInDecimal) {
  EXPECT_EQ(EnumText(OPERATION_STATE_RUNNING), "OPERATION_STATE_RUNNING");
  EXPECT_EQ(EnumText(static_cast<OperationState>(9)), "9");
  EXPECT_EQ(EnumText(static_cast<OperationState>(-3)), "-3");
  EXPECT_EQ(EnumText(ASTRO_STATE_PLATE_SOLVING), "ASTRO_STATE_PLATE_SOLVING");
  EXPECT_EQ(EnumText(ResGetAstroShootingTime::NORMAL), "NORMAL");
  EXPECT_EQ(EnumText(VT_PING), "VT_PING");
  EXPECT_EQ(EnumText(*StateSystemResourceOccupation::TaskId_descriptor(), 2), "ASTRO_MULTI_STACK");
}

// Fields are joined by single spaces with nothing after the last, and strings are quoted while
// enumeration names are not.
TEST(TextForm, IsOneLineAndKeepsUndeclaredEnumNumbers) {
  SentryState sentry;
  sentry.set_state(static_cast<SentryModeState>(9));
  EXPECT_EQ(TextForm(sentry), "state: 9");
  ReqGotoDSO go;
  go.set_ra(1.5);
  go.set_target_name("M42");
  EXPECT_EQ(TextForm(go), "ra: 1.5 target_name: \"M42\"");
  ResNotifyVoiceAssistant note;
  note.set_state(OPERATION_STATE_RUNNING);
  EXPECT_EQ(TextForm(note), "state: OPERATION_STATE_RUNNING");
}

// Sets every secret field of the message, at the top level, to the text.
int FillSecrets(pb::Message& m, const std::string& text) {
  // The count lets the caller pass over messages without secrets. Submessages are not entered, so
  // a secret is counted only in the message that declares it.
  int n = 0;
  const pb::Descriptor* d = m.GetDescriptor();
  for (int f = 0; f < d->field_count(); ++f) {
    if (kolvi::proto::IsSecretField(*d->field(f))) {
      m.GetReflection()->SetString(&m, d->field(f), text);
      ++n;
    }
  }
  return n;
}

// Walks the file's top-level messages by descriptor rather than from a list, so a message added to
// the schema is checked without a change here.
TEST(TextForm, MasksEverySecretFieldUnlessAskedAndLeavesTheBytesAlone) {
  const pb::FileDescriptor* file = kolvi::proto::File_kolvi_proto();
  int secrets = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    // New() hands ownership to the caller, while the prototype stays with the factory.
    std::unique_ptr<pb::Message> m(
        pb::MessageFactory::generated_factory()->GetPrototype(file->message_type(i))->New());
    int n = FillSecrets(*m, "hunter2");
    if (n == 0) continue;
    secrets += n;
    std::string masked = TextForm(*m);
    EXPECT_EQ(masked.find("hunter2"), std::string::npos) << masked;
    EXPECT_NE(masked.find("\"***\""), std::string::npos) << masked;
    EXPECT_NE(TextForm(*m, Secrets::Shown).find("hunter2"), std::string::npos);
    // Masking belongs to the text form alone: the encoded bytes must still carry the real value.
    EXPECT_NE(kolvi::proto::Encode(*m).value().find("hunter2"), std::string::npos);
  }
  // Without this total the loop would pass even if IsSecretField were false for every field, since
  // each message would be skipped. Adding or removing a secret field in the schema changes the
  // number.
  EXPECT_EQ(secrets, 20);  // psd, ble_psd, psw, password, ak, sk, token across the catalogue

  // Nested and repeated.
  ResGetAllShootingSchedule schedules;
  schedules.add_shooting_schedule()->set_password("pw1");
  schedules.add_shooting_schedule()->set_password("pw2");
  KolviEcho echo;
  echo.mutable_ap()->set_psw("wifi-pass");
  echo.set_name("scope");
  for (const pb::Message* m :
       {static_cast<pb::Message*>(&schedules), static_cast<pb::Message*>(&echo)}) {
    std::string text = TextForm(*m);
    // "pw" occurs in both pw1 and pw2 but in neither field name, password or psw, so one search
    // covers both entries without matching the names.
    EXPECT_EQ(text.find("pw"), std::string::npos) << text;
    EXPECT_EQ(text.find("wifi-pass"), std::string::npos) << text;
  }
  // `name` was set after `ap` yet comes first, so the order of the setter calls does not decide
  // the order of the text. It also shows that a field that is not secret stays readable beside a
  // masked one.
  EXPECT_EQ(TextForm(echo), "name: \"scope\" ap { psw: \"***\" }");
  EXPECT_EQ(TextForm(schedules),
            "shooting_schedule { password: \"***\" } shooting_schedule { password: \"***\" }");
}

}  // namespace
