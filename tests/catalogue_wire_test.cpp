// The wire form of catalogue messages: byte vectors that pin the encoding, and
// the inputs that encoding and decoding must refuse.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "kolvi/proto/codec.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/proto/text_form.h"
#include "support/hex.h"

namespace {

using google::protobuf::Message;
using kolvi::proto::Decode;
using kolvi::proto::Encode;
using testing_support::Hex;
using testing_support::ToHex;

// Holds a factory instead of a message, because each case has another message type. The hex text
// must match the form ToHex writes, upper case with single spaces, since it is compared as a
// string.
struct WireCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  const char* hex;
};

// M can't be deduced from a lambda passed as a std::function, so each case names it, and that also
// fixes the type of the lambda's "auto& m".
template <typename M>
std::function<std::unique_ptr<Message>()> Build(const std::function<void(M&)>& fill) {
  // Captures the filler by value: the argument is a temporary that is gone by the time the case is
  // built.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

TEST(CatalogueWire, EncodingsArePinnedAndDecodeBackToTheSameBytes) {
  // A key is the field number times 8 plus the wire type. Varints hold seven bits a byte, lowest
  // first: 300 is 2 * 128 + 44, so it becomes AC (44 with the continuation bit) and 02. A negative
  // int32 is widened to 64 bits first, hence its ten bytes.
  const WireCase cases[] = {
      {"zero code writes nothing", Build<ComResponse>([](auto&) {}), ""},
      {"two-byte varint", Build<ComResponse>([](auto& m) { m.set_code(300); }), "08 AC 02"},
      {"negative int32 takes ten bytes", Build<ComResponse>([](auto& m) { m.set_code(-1); }),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"only the non-zero field", Build<ComResWithInt>([](auto& m) { m.set_code(5); }), "10 05"},
      {"double is eight bytes little-endian", Build<ComResWithDouble>([](auto& m) {
         // Key 09 is field 1 with wire type 1, eight fixed bytes; key 10 is field 2 as a varint.
         // 0.5 is 3FE0000000000000 in hex, written from its lowest byte.
         m.set_value(0.5);
         m.set_code(1);
       }),
       "09 00 00 00 00 00 00 E0 3F 10 01"},
      {"string", Build<ComResWithString>([](auto& m) { m.set_str("abc"); }), "0A 03 61 62 63"},
      {"irregular field name", Build<CommonParam>([](auto& m) {
         // The declared name is hasAuto, but protobuf lower-cases accessor names. Key 31 is field
         // 6 with wire type 1, so the unset fields between leave no trace.
         m.set_hasauto(true);
         m.set_continue_value(1.5);
       }),
       "08 01 31 00 00 00 00 00 00 F8 3F"},
      {"float is four bytes", Build<ReqSetGeneralFloatParam>([](auto& m) {
         // Key 15 is field 2 with wire type 5, four fixed bytes; 0.5f is 3F000000.
         m.set_param_id(7);
         m.set_value(0.5f);
       }),
       "08 07 15 00 00 00 3F"},
      {"uint64 beyond 32 bits", Build<ReqSetExposure>([](auto& m) {
         // Bit 40 lies beyond five groups of seven bits, so five bytes of 80 come first and the
         // sixth holds 1 << 5, which is 20. A value cut to 32 bits would be zero and leave the
         // field out.
         m.set_param_id(1ull << 40);
         m.set_mode(1);
         m.set_value(5);
       }),
       "08 80 80 80 80 80 20 10 01 18 05"},
      {"uint32 maximum", Build<ReqSetPreviewQuality>([](auto& m) { m.set_level(4294967295u); }),
       "08 FF FF FF FF 0F"},
      {"packed repeated int32", Build<ReqGetIspModuleState>([](auto& m) {
         // One key and one length cover all three elements: 01, 02 and AC 02 make four bytes of
         // payload.
         m.add_module_ids(1);
         m.add_module_ids(2);
         m.add_module_ids(300);
       }),
       "0A 04 01 02 AC 02"},
      {"present nested record",
       Build<ReqEnterCamera>([](auto& m) { m.mutable_client_param()->set_encode_type(1); }),
       "1A 02 08 01"},
      {"present but empty nested record",
       Build<ReqEnterCamera>([](auto& m) { m.mutable_client_param(); }), "1A 00"},
      {"absent nested record", Build<ReqEnterCamera>([](auto&) {}), ""},
      {"negative double after a zero field", Build<ResMotorPosition>([](auto& m) {
         // Field 2 stays zero and is left out, so key 19, field 3, follows the id directly. -0.25
         // is BFD0000000000000.
         m.set_id(2);
         m.set_position(-0.25);
       }),
       "08 02 19 00 00 00 00 00 00 D0 BF"},
      {"nested repeated records", Build<ResITipsList>([](auto& m) {
         // Lengths count from the inside out. The tip takes 5 bytes, its key and length 2 more,
         // and the two step fields 4, which gives the 0B (11) of the outer record.
         auto* step = m.add_itips_list();
         step->set_step_id(1);
         step->set_step_status(2);
         auto* tip = step->add_step_itips();
         tip->set_itips_status(1);
         tip->set_itips_code("x");
       }),
       "0A 0B 08 01 10 02 1A 05 08 01 12 01 78"},
      {"field 16 takes a two-byte key", Build<ReqVoiceCommand>([](auto& m) {
         // 16 * 8 + 2 is 130, which no longer fits into seven bits and becomes 82 01. The record
         // has 11 bytes: nine for the angle and two for the speed.
         m.set_command_type(VOICE_CMD_MOVE);
         m.mutable_move_params()->set_azimuth_angle(1.5);
         m.mutable_move_params()->set_speed(3);
       }),
       "08 0D 82 01 0B 09 00 00 00 00 00 00 F8 3F 18 03"},
      {"empty present record in a voice command", Build<ReqVoiceCommand>([](auto& m) {
         // Calling the mutable accessor is enough to mark the record present. It is written as key
         // 52, field 10, with length 0.
         m.set_command_type(VOICE_CMD_TAKE_PHOTO);
         m.mutable_photo_params();
       }),
       "08 02 52 00"},
      {"enums and a skipped field number", Build<ResNotifyVoiceAssistant>([](auto& m) {
         // The message has key 22, field 4, straight after field 2. Enum values travel as plain
         // varints.
         m.set_command_type(VOICE_CMD_STOP_ALL);
         m.set_state(OPERATION_STATE_RUNNING);
         m.set_message("ok");
       }),
       "08 12 10 01 22 02 6F 6B"},
      {"int64", Build<AstroShootingProgress>([](auto& m) { m.set_elapsed_time(3600); }),
       "30 90 1C"},
      {"fieldless request", Build<ReqGetDeviceStateInfo>([](auto&) {}), ""},
  };
  for (const WireCase& c : cases) {
    std::unique_ptr<Message> m = c.make();
    auto bytes = Encode(*m);
    // Asserted, because the lines below read the bytes out of the result.
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(ToHex(*bytes), c.hex) << c.name;
    // New gives an empty message of the same concrete type, so the loop can decode without knowing
    // which type the case uses.
    std::unique_ptr<Message> back(m->New());
    ASSERT_TRUE(Decode(*bytes, *back)) << c.name;
    // Encoding again and comparing bytes stands in for a field-by-field comparison, and would also
    // show a field lost in decoding.
    EXPECT_EQ(ToHex(Encode(*back).value()), c.hex) << c.name;
  }
}

TEST(CatalogueWire, DecodingAcceptsOtherFormsAndKeepsWhatItDoesNotKnow) {
  // Each element arrives under its own key 08. The parser takes this form for a packed field too,
  // but writing always produces the packed one, so the bytes differ after a round trip.
  ReqGetIspModuleState isp;
  ASSERT_TRUE(Decode(Hex("08 01 08 02 08 AC 02"), isp));  // unpacked
  EXPECT_EQ(std::vector<int>(isp.module_ids().begin(), isp.module_ids().end()),
            (std::vector<int>{1, 2, 300}));
  EXPECT_EQ(ToHex(Encode(isp).value()), "0A 04 01 02 AC 02");

  // 18 07 is field 3, which ComResponse doesn't declare. It is kept as unknown data and written
  // out again, so passing a message on loses nothing.
  ComResponse unknown;
  ASSERT_TRUE(Decode(Hex("08 05 18 07"), unknown));
  EXPECT_EQ(unknown.code(), 5);
  EXPECT_EQ(ToHex(Encode(unknown).value()), "08 05 18 07");

  ComResponse last;
  ASSERT_TRUE(Decode(Hex("08 01 08 02"), last));
  EXPECT_EQ(last.code(), 2) << "the last occurrence counts";

  ResGetAstroShootingTime shooting;
  // Proto3 enums are open: 7 has no name here, yet it is stored, written back and shown as its
  // number.
  ASSERT_TRUE(Decode(Hex("20 07"), shooting));
  EXPECT_EQ(shooting.astro_mode(), 7);
  EXPECT_EQ(ToHex(Encode(shooting).value()), "20 07");
  EXPECT_EQ(kolvi::proto::EnumText(shooting.astro_mode()), "7");
  // Decodes into the message that still holds 7. Reading NORMAL afterwards shows that Decode
  // replaces the old content and doesn't merge into it.
  ASSERT_TRUE(Decode("", shooting));
  EXPECT_EQ(shooting.astro_mode(), ResGetAstroShootingTime::NORMAL);

  ResWifilist wifi;  // field 3 is not declared: kept in place of nothing
  // On the way in, field 3 stands between fields 1 and 4. On the way out, the declared fields come
  // first.
  ASSERT_TRUE(Decode(Hex("08 01 18 09 22 01 61"), wifi));
  EXPECT_EQ(wifi.ssid(0), "a");
  EXPECT_EQ(ToHex(Encode(wifi).value()), "08 01 22 01 61 18 09") << "unknown data goes last";
}

TEST(CatalogueWire, WholeRecordsDecode) {
  // A device state snapshot: the wide camera branch with its stream type and width,
  // an empty but present device branch, and two mode entries, the first all zero.
  ResGetDeviceStateInfo snapshot;
  // 1A 09 opens field 3 with nine bytes: the stream type record 12 04, then 28 80 0F, where 15 *
  // 128 is the width 1920. 32 00 is the empty device branch, 38 07 the code, and the two 4A
  // entries are the mode list.
  const std::string snapshotBytes =
      Hex("1A 09 12 04 08 02 10 01 28 80 0F  32 00  38 07  4A 00  4A 05 08 03 1A 01 05");
  ASSERT_TRUE(Decode(snapshotBytes, snapshot));
  EXPECT_EQ(snapshot.wide_camera_state_info().stream_type().stream_type(), 2);
  EXPECT_EQ(snapshot.wide_camera_state_info().stream_type().cam_id(), 1);
  EXPECT_EQ(snapshot.wide_camera_state_info().resolution_width(), 1920u);
  EXPECT_TRUE(snapshot.has_device_state_info());
  EXPECT_FALSE(snapshot.has_tele_camera_state_info());
  // Reading through an absent record yields protobuf's default instance and doesn't create the
  // record; otherwise the byte comparison at the end would find an extra one.
  EXPECT_EQ(snapshot.tele_camera_state_info().stream_type().stream_type(), 0) << "through absent";
  EXPECT_EQ(snapshot.device_state_info().battery_info().ByteSizeLong(), 0u);
  EXPECT_EQ(snapshot.code(), 7);
  ASSERT_EQ(snapshot.shooting_mode_and_techs_size(), 2);
  EXPECT_EQ(snapshot.shooting_mode_and_techs(1).shooting_mode(), 3);
  EXPECT_EQ(snapshot.shooting_mode_and_techs(1).shooting_techs(0), 5);
  // Byte equality is possible because the input is already in field order and has no zero scalars,
  // and the empty records count as present.
  EXPECT_EQ(Encode(snapshot).value(), snapshotBytes);

  // A schedule list: one schedule with a negative start time, a password and one
  // task whose state record is present but empty.
  ResGetAllShootingSchedule schedules;
  // The length 17 is 23 in decimal: 4 bytes for the id, 11 for the start time of -1, 4 for the
  // password and 4 for the task. The last pair, 10 01, is the code outside the schedule.
  const std::string scheduleBytes =
      Hex("0A 17  0A 02 73 31  28 FF FF FF FF FF FF FF FF FF 01  62 02 70 77  6A 02 1A 00  10 01");
  ASSERT_TRUE(Decode(scheduleBytes, schedules));
  ASSERT_EQ(schedules.shooting_schedule_size(), 1);
  const ShootingScheduleMsg& s = schedules.shooting_schedule(0);
  EXPECT_EQ(s.schedule_id(), "s1");
  EXPECT_EQ(s.start_time(), -1);
  EXPECT_EQ(s.password(), "pw");
  // The state isn't in the bytes, so the enumerator with value zero is read. A sender that omits
  // it can't be told from one that means it.
  EXPECT_EQ(s.state(), SHOOTING_SCHEDULE_STATE_INITIALIZED);
  ASSERT_EQ(s.shooting_tasks_size(), 1);
  EXPECT_TRUE(s.shooting_tasks(0).has_state());
  EXPECT_EQ(schedules.code(), 1);
  EXPECT_EQ(Encode(schedules).value(), scheduleBytes);

  ReqVoiceCommand voice;
  // The command type doesn't bring its parameter record with it. A reader must ask
  // has_photo_params when the difference between absent and all zero matters.
  ASSERT_TRUE(Decode(Hex("08 02"), voice));
  EXPECT_EQ(voice.command_type(), VOICE_CMD_TAKE_PHOTO);
  EXPECT_FALSE(voice.has_photo_params());
  EXPECT_EQ(voice.photo_params().camera_type(), 0);
}

TEST(CatalogueWire, MalformedInputIsRefused) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // Field 1 of this message is a string, so the keys 08 and 09 carry a wire type that doesn't
  // match it. Such a field is skipped as unknown, but its value must still be well formed, so a
  // missing or overlong value fails all the same.
  const Case cases[] = {
      {"value missing", "08"},
      {"varint longer than ten bytes", "08 FF FF FF FF FF FF FF FF FF FF 01"},
      {"length past the end", "0A 05 61"},
      {"field number 0", "00 01"},
      {"invalid UTF-8 in a string", "0A 01 FF"},
      {"truncated fixed64", "09 00 00 00"},
  };
  for (const Case& c : cases) {
    ComResWithString m;
    // libprotobuf's own complaint (about the invalid UTF-8) must not reach the terminal.
    testing::internal::CaptureStderr();
    auto r = Decode(Hex(c.hex), m);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    // Asserted before error() is read. The text is the same for each cause and names only the
    // message type.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "cannot decode ComResWithString: invalid wire-format data");
  }
  ResWifilist nested;  // a repeated string
  // C3 announces a two-byte character, but 28 is no continuation byte. Elements of a repeated
  // string are checked like a single string.
  EXPECT_FALSE(Decode(Hex("22 02 C3 28"), nested));
  KolviEcho bytesField;  // byte fields take any bytes
  EXPECT_TRUE(Decode(Hex("2A 02 FF FE"), bytesField));
}

TEST(CatalogueWire, EncodingRefusesInvalidUtf8AtAnyDepth) {
  ResGetAllShootingSchedule schedules;
  auto* task = schedules.add_shooting_schedule()->add_shooting_tasks();
  task->set_params("ok");
  // The bad text sits in the second schedule, so the index [1] in the error shows that the path
  // counts elements from zero and isn't fixed to the first.
  schedules.add_shooting_schedule()->add_shooting_tasks()->set_params("bad \xC3\x28");
  auto r = Encode(schedules);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "string field ResGetAllShootingSchedule.shooting_schedule[1].shooting_tasks[0].params "
            "is not valid UTF-8");

  ResWifilist wifi;
  wifi.add_ssid("fine");
  // Decodes to U+D800, which UTF-8 doesn't allow although the bit pattern looks like a three-byte
  // character.
  wifi.add_ssid("\xED\xA0\x80");  // an encoded surrogate
  EXPECT_FALSE(Encode(wifi));

  KolviEcho echo;
  // The length is passed because the value contains a zero byte, at which a C string would end. As
  // a bytes field it is exempt from the check, while the name below must pass it.
  echo.set_mac_address("\xFF\x00", 2);
  echo.set_name("caf\xC3\xA9");
  EXPECT_TRUE(Encode(echo));
}

TEST(CatalogueWire, Utf8Validation) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  // The pairs mark the borders: F4 8F BF BF is U+10FFFF, the last code point, and F4 90 80 80 is
  // one past it. C0 AF and E0 80 AF are overlong forms of "/". The rest are a lone continuation
  // byte, sequences cut short and a wrong second byte.
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"\xC3\xA9", true},
      {"\xE2\x9C\x85", true},
      {"\xF0\x9F\x94\xAD", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\xAF", false},
      {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},
      {"\xC3", false},
      {"\xE2\x9C", false},
      {"\xE2\x28\xA1", false},
  };
  for (const Case& c : cases) {
    // Prints hex because the invalid cases wouldn't be readable in the test output.
    EXPECT_EQ(kolvi::proto::IsValidUtf8(c.bytes), c.valid) << ToHex(c.bytes);
  }
}

}  // namespace
