// Catalogue messages in and out of protobuf's JSON form.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <google/protobuf/struct.pb.h>

#include <chrono>
#include <string>

#include "kolvi/proto/json.h"
#include "kolvi/proto/kolvi.pb.h"

namespace {

using kolvi::proto::CheckJsonDepth;
using kolvi::proto::FromJson;
using kolvi::proto::kMaxJsonDepth;
using kolvi::proto::Secrets;
using kolvi::proto::ToJson;

TEST(ProtoJson, PrintsJsonNamesAndMasksSecretsUnlessAsked) {
  ReqOpenCamera open;
  open.set_rtsp_encode_type(2);
  EXPECT_EQ(ToJson(open).value(), R"({"rtspEncodeType":2})");

  // The two secrets sit at different depths of structure: psw in a single submessage, password in
  // an entry of a repeated field, so masking has to walk into both. The second schedule is left
  // empty, which puts a record without a password in the same list.
  KolviEcho echo;
  echo.set_name("scope");
  echo.mutable_ap()->set_psw("wifi-pass");
  ResGetAllShootingSchedule schedules;
  schedules.add_shooting_schedule()->set_password("pw1");
  schedules.add_shooting_schedule();
  // Joining both outputs lets one search cover both messages. The absence checks alone would also
  // pass if the printer dropped the fields, so the search for the starred psw shows that the key
  // stays and just its value is replaced.
  std::string masked = ToJson(echo).value() + ToJson(schedules).value();
  EXPECT_EQ(masked.find("wifi-pass"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("pw1"), std::string::npos) << masked;
  EXPECT_NE(masked.find(R"("psw":"***")"), std::string::npos) << masked;
  EXPECT_NE(ToJson(echo, Secrets::Shown).value().find("wifi-pass"), std::string::npos);
  // The caller's message is left as it was.
  EXPECT_EQ(echo.ap().psw(), "wifi-pass");
}

TEST(ProtoJson, ReadsBothNameFormsAndRoundTrips) {
  struct Case {
    std::string json;
    int encodeType;
    bool binning;
  };
  // A key that is left out must read as the field's default, 0 or false, so the {} row expects
  // both. The last row adds spaces around the tokens and a negative number.
  const Case cases[] = {
      {R"({"rtspEncodeType": 1})", 1, false},
      {R"({"rtsp_encode_type": 2, "binning": true})", 2, true},
      {R"({})", 0, false},
      {" { \"rtspEncodeType\" : -7 } ", -7, false},
  };
  for (const Case& c : cases) {
    ReqOpenCamera open;
    ASSERT_TRUE(FromJson(c.json, open)) << c.json;
    EXPECT_EQ(open.rtsp_encode_type(), c.encodeType) << c.json;
    EXPECT_EQ(open.binning(), c.binning) << c.json;
    // The second message is filled from the printed form of the first, so a difference here means
    // that printing and parsing disagree even though the direct reads above were right.
    ReqOpenCamera again;
    ASSERT_TRUE(FromJson(ToJson(open).value(), again));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(open, again)) << c.json;
  }
  KolviEcho echo;
  ASSERT_TRUE(FromJson(R"({"name": "sc\u00f6pe", "ap": {"psw": "x"}})", echo));
  EXPECT_EQ(echo.name(), "sc\xC3\xB6pe");
  EXPECT_EQ(echo.ap().psw(), "x");
}

TEST(ProtoJson, RefusesWhatDoesNotFitAndNamesTheField) {
  struct Case {
    std::string json;
    bool camera;              // parsed as ReqOpenCamera, else as KolviEcho
    std::string wantInError;  // the field path or the fault, as the error gives it
  };
  // Wanted texts are fragments, since some rows pin the field path and others just the fault. In
  // the UTF-8 row, C3 opens a two-byte sequence but 28 is no continuation byte. In the surrogate
  // row the escape fills columns 11 to 16, so the reported column 17 is the one right after it.
  const Case cases[] = {
      {R"({"rtspEncodeType": "one"})", true,
       "rtspEncodeType: invalid value \"one\" for type int32"},
      {R"({"rtspEncodeType": 1.5})", true, "rtspEncodeType: invalid value 1.5"},
      {R"({"rtsp_encode_type": 1.5})", true, "rtsp_encode_type: invalid value 1.5"},
      {R"({"binning": 3})", true, "binning: a number is no bool"},
      {R"({"nosuch": 1})", true, "nosuch: unknown field (fields: binning, rtspEncodeType)"},
      {R"({"rtspEncodeTyp": 1})", true, "rtspEncodeTyp: unknown field (near: rtspEncodeType)"},
      {R"({"rtsp_encode": 1})", true, "rtsp_encode: unknown field (near: rtsp_encode_type)"},
      {R"({"ap": {"psw": 5}})", false, "ap.psw: invalid value 5 for type string"},
      {R"({"ap": {"nosuch": 5}})", false, "ap.nosuch: unknown field of "},
      {R"({"ap": {"pws": 5}})", false, "(near: psw"},
      {"{\"name\": \"\xC3\x28\"}", false, "input is not valid UTF-8"},
      {R"({"name": "\udc00"})", false, "line 1 column 17: a lone low surrogate escape"},
      {R"({"name": )", false, "KolviEcho"},
      {R"([1, 2])", false, "KolviEcho"},
  };
  for (const Case& c : cases) {
    KolviEcho echo;
    ReqOpenCamera open;
    // The cast on one branch is needed because the two messages are unrelated classes; with it,
    // the conditional yields a reference to their common base and copies neither.
    google::protobuf::Message& target =
        c.camera ? static_cast<google::protobuf::Message&>(open) : echo;
    auto parsed = FromJson(c.json, target);
    // An ASSERT, not an EXPECT: the next check reads error(), which exists only when parsing
    // failed.
    ASSERT_FALSE(parsed) << c.json;
    EXPECT_NE(parsed.error().message().find(c.wantInError), std::string::npos)
        << c.json << " -> " << parsed.error().message();
    // A size of zero means that no field is set, so a refused parse leaves the target as empty as
    // it was.
    EXPECT_EQ(target.ByteSizeLong(), 0u) << c.json;
  }
}

// What libprotobuf's parser took and JSON or the mapping does not allow: each is
// refused, and what the mapping allows still parses.
TEST(ProtoJson, ReadsJsonToTheLetter) {
  struct Case {
    std::string json;
    std::string wantInError;  // empty: parses
  };
  // Quoting is judged by field type: "2" in quotes is taken for the int32 field, while "true" in
  // quotes is refused for the bool. Columns count from 1 and point at the offending character: in
  // the trailing comma row the comma is column 17 and the brace, which is reported, column 18. A
  // repeated key is refused even when both values agree, and so is one field given under its two
  // name forms.
  const Case cases[] = {
      {R"({"binning": "yes"})", "binning: \"yes\" is no bool; a bool is true or false"},
      {R"({"binning": "no"})", "binning: \"no\" is no bool"},
      {R"({"binning": "1"})", "binning: \"1\" is no bool"},
      {R"({"binning": "true"})", "binning: \"true\" is no bool"},
      {R"({'binning': true})", "line 1 column 2: keys are in double quotes, not single"},
      {R"({binning: true})", "line 1 column 2: a key must be a string in double quotes"},
      {R"({"binning": true,})", "line 1 column 18: a comma before '}'"},
      {"{\"binning\": true,\n \"binning\": false}",
       "line 2 column 2: the key \"binning\" is given twice"},
      {R"({"binning": true, "binning": true})", "given twice"},
      {R"({"rtspEncodeType": 1, "rtsp_encode_type": 2})",
       "rtsp_encode_type: the field is given twice (as rtspEncodeType and rtsp_encode_type)"},
      {R"({"binning": true, "rtspEncodeType": "2"})", ""},
      {R"({"binning": null, "rtspEncodeType": 2})", ""},
      {" {\"binning\": false} \n", ""},
  };
  for (const Case& c : cases) {
    ReqOpenCamera open;
    auto parsed = FromJson(c.json, open);
    if (c.wantInError.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(parsed) << c.json << " -> " << parsed.error().message();
      continue;
    }
    ASSERT_FALSE(parsed) << c.json;
    EXPECT_NE(parsed.error().message().find(c.wantInError), std::string::npos)
        << c.json << " -> " << parsed.error().message();
    // Several refused rows hold a valid binning before the fault, such as the one with the
    // trailing comma; that value must not remain in the message.
    EXPECT_EQ(open.ByteSizeLong(), 0u) << c.json;
  }
  // Nested messages are checked too.
  KolviEcho echo;
  auto nested = FromJson(R"({"ap": {"psw": "x", "psw": "y"}})", echo);
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().message().find("given twice"), std::string::npos);
}

// Errors name the place as the user wrote it, keys and indexes, in nested and
// repeated messages, with either name form.
TEST(ProtoJson, ErrorsNameThePathAsWritten) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Indexes count from 0, so the third task is [2]. Path parts keep the spelling of the input,
  // even a misspelt one such as creatFrom, and a fault in the outermost value has no path at all.
  const Case cases[] = {
      {R"({"shootingSchedule": {"shootingTasks": [{"code": 1}, {"code": "x"}]}})",
       "shootingSchedule.shootingTasks[1].code: invalid value \"x\" for type int32"},
      {R"({"shooting_schedule": {"shooting_tasks": [{}, {}, {"createFrom": "y"}]}})",
       "shooting_schedule.shooting_tasks[2].createFrom: invalid value \"y\" for type int32"},
      {R"({"shootingSchedule": {"shootingTasks": [{"code": 1}, {"creatFrom": 1}]}})",
       "shootingSchedule.shootingTasks[1].creatFrom: unknown field of ShootingTaskMsg (near: "
       "createFrom)"},
      {R"({"shootingSchedule": {"state": "NOPE"}})",
       "shootingSchedule.state: invalid value \"NOPE\" for type ShootingScheduleState"},
      {R"({"shootingSchedule": {"lock": [1]}})",
       "shootingSchedule.lock: an array where one value belongs"},
      {R"({"shootingSchedule": 5})",
       "shootingSchedule: invalid value 5 for type ShootingScheduleMsg"},
      {R"([1])", "an array where an object belongs"},
  };
  for (const Case& c : cases) {
    ReqSyncShootingSchedule sync;
    auto parsed = FromJson(c.json, sync);
    ASSERT_FALSE(parsed) << c.json;
    // The whole message is compared here, not a fragment, so a change to the prefix or the wording
    // of an error has to be made in this table too.
    EXPECT_EQ(parsed.error().message(), "parse JSON as ReqSyncShootingSchedule: " + c.error)
        << c.json;
    // The schema's names and libprotobuf's own words stay out of it.
    EXPECT_EQ(parsed.error().message().find("TYPE_"), std::string::npos);
    EXPECT_EQ(parsed.error().message().find("googleapis"), std::string::npos);
  }
}

TEST(ProtoJson, NestingIsBoundedBeforeAnyParse) {
  struct Case {
    std::string json;
    std::string error;  // empty: within the bound
  };
  auto nested = [](int depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  const Case cases[] = {
      {nested(kMaxJsonDepth), ""},
      {nested(kMaxJsonDepth + 1), "line 1 column 65: nested deeper than 64"},
      {"{\"a\":\n" + nested(kMaxJsonDepth) + "}", "line 2 column 64: nested deeper than 64"},
      // Brackets in strings are text, escaped quotes too.
      {"[\"" + std::string(100, '[') + "\"]", ""},
      {"[\"\\\"" + std::string(100, '{') + "\"]", ""},
      {"[\"\\\\\"" + nested(kMaxJsonDepth) + "]", "nested deeper than 64"},
      // Closers without openers do not make room for more.
      {std::string(100, ']') + nested(kMaxJsonDepth + 1), "nested deeper than 64"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // This check looks at nesting alone: the empty text and the lone bracket strings pass or fail
    // by their depth, without being valid input for a message.
    auto checked = CheckJsonDepth(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.json << " -> " << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.json;
      EXPECT_NE(checked.error().message().find(c.error), std::string::npos)
          << c.json << " -> " << checked.error().message();
    }
  }
  // With a limit of 2, three nested arrays fail. The second text has four openers but returns to
  // depth 0 halfway, so it passes: the count is of levels open at once, not of brackets seen.
  EXPECT_FALSE(CheckJsonDepth("[[[]]]", 2));
  EXPECT_TRUE(CheckJsonDepth("[[]][[]]", 2));
}

// libprotobuf's parser took minutes over a Struct this deep; refused at once.
TEST(ProtoJson, ADeepPayloadIsRefusedAtOnce) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The first bracket is at column 7 and is level 2, after the brace. Level 65 is therefore the
  // 64th bracket, at column 7 + 63 = 70, as the expected error says.
  const std::string deep = "{\"a\": " + nested(100000) + "}";
  auto start = std::chrono::steady_clock::now();
  // A Struct accepts arbitrary JSON objects, so no field name or type can be the reason for this
  // refusal; the depth has to be.
  google::protobuf::Struct any;
  auto parsed = FromJson(deep, any);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(),
            "parse JSON as google.protobuf.Struct: line 1 column 70: nested deeper than 64");
  ReqOpenCamera open;
  EXPECT_FALSE(FromJson("{\"binning\": " + nested(100000) + "}", open));
  // The limit covers both parses. It is wide enough for a slow machine, and the steady clock keeps
  // changes of the system time out of the measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The deepest JSON that a catalogue message can take: each message-typed field
// filled, to the end of the deepest chain of records.
std::string DeepestJson(const google::protobuf::Descriptor& type, int& depth) {
  // A record without message fields is just {}, one level. If it is the element of a repeated
  // field, the array makes it 2 and the enclosing object 3, as in {"f": [{}]}.
  std::string best = "{}";
  int bestDepth = 1;
  for (int i = 0; i < type.field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = type.field(i);
    // message_type() is null for scalar and enum fields, which add no nesting.
    if (!f->message_type()) continue;
    int inner = 0;
    // The recursion ends only because no message type contains itself, directly or through others;
    // a recursive type in the catalogue would need a stop here.
    std::string value = DeepestJson(*f->message_type(), inner);
    if (f->is_repeated()) {
      value = "[" + value + "]";
      ++inner;
    }
    // The text and its depth are replaced together, so the returned JSON has the depth that is
    // reported. On a tie the earlier field stays.
    if (inner + 1 > bestDepth) {
      bestDepth = inner + 1;
      best = "{\"" + f->json_name() + "\": " + value + "}";
    }
  }
  depth = bestDepth;
  return best;
}

TEST(ProtoJson, TheBoundLeavesRoomForEveryCatalogueMessage) {
  // One message's descriptor is enough to reach its whole schema file, so a message added to that
  // file joins the test without a change here.
  const google::protobuf::FileDescriptor* file = ReqOpenCamera::descriptor()->file();
  int deepest = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const google::protobuf::Descriptor* type = file->message_type(i);
    int depth = 0;
    std::string json = DeepestJson(*type, depth);
    deepest = std::max(deepest, depth);
    // The type is known only as a descriptor at run time, so the instance comes from the prototype
    // of the generated class. New() hands over ownership, which the unique_ptr takes.
    std::unique_ptr<google::protobuf::Message> m(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
    EXPECT_TRUE(FromJson(json, *m)) << type->name() << ": " << json;
  }
  // A session's line holds the payload one deeper; room to spare for what comes.
  EXPECT_GE(deepest, 3);
  // The lower bound above guards against a walk that found no nesting and so proved nothing. With
  // a limit of 64 this one allows 16 levels, the extra one for the session line included, so a
  // catalogue message may be at most 15 deep.
  EXPECT_LE(deepest + 1, kMaxJsonDepth / 4);
}

}  // namespace
