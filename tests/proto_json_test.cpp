// Catalogue messages in and out of protobuf's JSON form.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "kolvi/proto/json.h"
#include "kolvi/proto/kolvi.pb.h"

namespace {

using kolvi::proto::FromJson;
using kolvi::proto::Secrets;
using kolvi::proto::ToJson;

// Messages are printed with ToJson and read with FromJson, mostly from tables of cases whose JSON
// text is attached to a failure. Printing hides passwords unless Secrets::Shown is passed. Reading
// accepts either spelling of a field name, and a refused text must give an error that points at
// the fault and leave the target message empty.
TEST(ProtoJson, PrintsJsonNamesAndMasksSecretsUnlessAsked) {
  ReqOpenCamera open;
  open.set_rtsp_encode_type(2);
  // The whole text is compared, so this also shows that binning, which was not set, is left out.
  EXPECT_EQ(ToJson(open).value(), R"({"rtspEncodeType":2})");

  KolviEcho echo;
  echo.set_name("scope");
  echo.mutable_ap()->set_psw("wifi-pass");
  ResGetAllShootingSchedule schedules;
  schedules.add_shooting_schedule()->set_password("pw1");
  // An entry without a password puts set and unset values side by side in the repeated field.
  schedules.add_shooting_schedule();
  std::string masked = ToJson(echo).value() + ToJson(schedules).value();
  EXPECT_EQ(masked.find("wifi-pass"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("pw1"), std::string::npos) << masked;
  // The absence checks above would also pass if the field were dropped; this one wants the key
  // kept with its value starred out.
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
  // An empty object is valid and leaves the defaults, 0 and false. The last case has blanks around
  // every token and a negative number.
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
    ReqOpenCamera again;
    // The printed text is parsed into a fresh message, so a value lost or altered on either way
    // makes the two differ.
    ASSERT_TRUE(FromJson(ToJson(open).value(), again));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(open, again)) << c.json;
  }
  KolviEcho echo;
  ASSERT_TRUE(FromJson(R"({"name": "sc\u00f6pe", "ap": {"psw": "x"}})", echo));
  // The raw string above hands the parser the escape itself, which must come out as the two UTF-8
  // bytes C3 B6. The hex escape here ends before 'p', as that is no hex digit.
  EXPECT_EQ(echo.name(), "sc\xC3\xB6pe");
  EXPECT_EQ(echo.ap().psw(), "x");
}

TEST(ProtoJson, RefusesWhatDoesNotFitAndNamesTheField) {
  struct Case {
    std::string json;
    bool camera;              // parsed as ReqOpenCamera, else as KolviEcho
    std::string wantInError;  // the field path or the fault, as the error gives it
  };
  const Case cases[] = {
      {R"({"rtspEncodeType": "one"})", true, "(rtsp_encode_type): invalid value \"one\""},
      {R"({"rtspEncodeType": 1.5})", true, "(rtsp_encode_type): invalid value 1.5"},
      {R"({"binning": 3})", true, "(binning): invalid value 3"},
      {R"({"nosuch": 1})", true, "nosuch: Cannot find field"},
      {R"({"ap": {"psw": 5}})", false, "(ap.psw): invalid value 5"},
      {R"({"ap": {"nosuch": 5}})", false, "(ap) nosuch: Cannot find field"},
      {"{\"name\": \"\xC3\x28\"}", false, "input is not valid UTF-8"},
      {R"({"name": "\udc00"})", false, "Invalid unicode code point"},
      {R"({"name": )", false, "KolviEcho"},
      {R"([1, 2])", false, "KolviEcho"},
  };
  for (const Case& c : cases) {
    KolviEcho echo;
    ReqOpenCamera open;
    // The two message types are siblings, so one arm is cast to the common base to give the
    // conditional a single type.
    google::protobuf::Message& target =
        c.camera ? static_cast<google::protobuf::Message&>(open) : echo;
    auto parsed = FromJson(c.json, target);
    ASSERT_FALSE(parsed) << c.json;
    EXPECT_NE(parsed.error().message().find(c.wantInError), std::string::npos)
        << c.json << " -> " << parsed.error().message();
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
  // Columns count from 1 and point at the offending token: in the trailing comma case the comma is
  // column 17 and the brace after it 18. A repeated key is refused even with an equal value, and
  // so are the two spellings of one field together. A quoted number and a null remain allowed.
  const Case cases[] = {
      {R"({"binning": "yes"})", "(binning): \"yes\" is no bool; a bool is true or false"},
      {R"({"binning": "no"})", "(binning): \"no\" is no bool"},
      {R"({"binning": "1"})", "(binning): \"1\" is no bool"},
      {R"({"binning": "true"})", "(binning): \"true\" is no bool"},
      {R"({'binning': true})", "line 1 column 2: keys are in double quotes, not single"},
      {R"({binning: true})", "line 1 column 2: a key must be a string in double quotes"},
      {R"({"binning": true,})", "line 1 column 18: a comma before '}'"},
      {"{\"binning\": true,\n \"binning\": false}",
       "line 2 column 2: the key \"binning\" is given twice"},
      {R"({"binning": true, "binning": true})", "given twice"},
      {R"({"rtspEncodeType": 1, "rtsp_encode_type": 2})",
       "(rtsp_encode_type): the field is given twice"},
      {R"({"binning": true, "rtspEncodeType": "2"})", ""},
      {R"({"binning": null, "rtspEncodeType": 2})", ""},
      {" {\"binning\": false} \n", ""},
  };
  for (const Case& c : cases) {
    ReqOpenCamera open;
    auto parsed = FromJson(c.json, open);
    // Every message contains the empty string, so these cases must branch off before the search
    // below.
    if (c.wantInError.empty()) {
      EXPECT_TRUE(parsed) << c.json << " -> " << parsed.error().message();
      continue;
    }
    ASSERT_FALSE(parsed) << c.json;
    EXPECT_NE(parsed.error().message().find(c.wantInError), std::string::npos)
        << c.json << " -> " << parsed.error().message();
    // Several of these texts hold a good value ahead of the fault, such as binning true before the
    // stray comma; that value must not stay behind in the message.
    EXPECT_EQ(open.ByteSizeLong(), 0u) << c.json;
  }
  // Nested messages are checked too.
  KolviEcho echo;
  // The repeated key sits inside ap, where a check of the outermost object alone would miss it.
  auto nested = FromJson(R"({"ap": {"psw": "x", "psw": "y"}})", echo);
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().message().find("given twice"), std::string::npos);
}

}  // namespace
