// The registered schema: its counts, the place of every run of messages in the
// file, the JSON names, and the compressed copy of the descriptor.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <set>
#include <thread>

#include "kolvi/proto/descriptor.h"
#include "kolvi/proto/kolvi.pb.h"

namespace {

namespace pb = google::protobuf;
using kolvi::proto::File_kolvi_proto;

// Taken during static initialisation, before main runs.
const pb::FileDescriptor* const kFileAtStart = File_kolvi_proto();

// The pointer was filled by a static initialiser of this test, so a non-null value shows that
// registration doesn't wait for main. The null check is an assertion because the lines after it
// read through the pointer.
TEST(CatalogueSchema, IsRegisteredBeforeMainAsOneProto3FileWithoutPackage) {
  ASSERT_NE(kFileAtStart, nullptr);
  // Compares addresses, not contents: a descriptor pool holds one descriptor per file, so equal
  // pointers show that the accessor and the generated class use the same registration.
  EXPECT_EQ(kFileAtStart, WsPacket::descriptor()->file());
  EXPECT_EQ(kFileAtStart->name(), "kolvi.proto");
  EXPECT_EQ(kFileAtStart->package(), "");
  EXPECT_EQ(kFileAtStart->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(kFileAtStart->dependency_count(), 0);
  EXPECT_EQ(kFileAtStart->service_count(), 0);
  EXPECT_EQ(kFileAtStart->extension_count(), 0);
  // With an empty package the full name has no prefix. A package statement would change the name
  // under which each message is looked up.
  EXPECT_EQ(WsPacket::descriptor()->full_name(), "WsPacket");
}

TEST(CatalogueSchema, HoldsEveryMessageAndEnumeration) {
  const pb::FileDescriptor* file = File_kolvi_proto();
  EXPECT_EQ(file->message_type_count(), 374);
  EXPECT_EQ(file->enum_type_count(), 15);
  // Collects full names in a set, so the comparison below doesn't depend on which message comes
  // first in the file.
  std::set<std::string> nested;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* m = file->message_type(i);
    EXPECT_EQ(m->nested_type_count(), 0) << m->name();
    // A proto3 field marked optional would also count here, because protobuf gives each one a
    // synthetic oneof. Zero therefore rules out both real oneofs and optional scalar fields.
    EXPECT_EQ(m->oneof_decl_count(), 0) << m->name();
    for (int e = 0; e < m->enum_type_count(); ++e) nested.insert(m->enum_type(e)->full_name());
  }
  EXPECT_EQ(nested, (std::set<std::string>{
                        "ResGetAstroShootingTime.AstroMode", "CommonProgress.ProgressType",
                        "StateSystemResourceOccupation.TaskId", "BodyStatus.BodyStatusEnum"}));
}

// Message indexes follow the order of declaration. A message inserted at index 40 would move those
// from 40 on up by one, and the check would fail from the run that contains it. Only the ends of a
// run are compared, so two messages swapped in its interior would pass.
TEST(CatalogueSchema, EveryRunOfMessagesStandsInItsPlace) {
  // Index in the file of the first and last message of each run, in file order.
  struct Run {
    int first;
    const char* firstName;
    int last;
    const char* lastName;
  };
  // The runs join without gaps from 0 to 373, which agrees with the count of 374. The one
  // exception to the order is 211 to 212, which lies inside the run 184 to 233.
  const Run runs[] = {
      {0, "ReqStartCalibration", 8, "ReqFastStopCaptureRawLiveStacking"},
      {9, "ReqCheckDarkFrame", 20, "ResDelDarkFrameList"},
      {21, "ReqGoLive", 34, "ReqStopEqSolving"},
      {35, "ReqStartAiEnhance", 36, "ReqStopAiEnhance"},
      {37, "ReqStartMosaic", 37, "ReqStartMosaic"},
      {38, "ReqStartMakeFitsThumb", 47, "RepostprocessTaskParam"},
      {48, "ReqGetAstroShootingTime", 49, "ResGetAstroShootingTime"},
      {50, "ReqGetCaliFrameList", 61, "ResSetQuickSet"},
      {62, "ReqOneClickShooting", 66, "ReqStopSkyTargetFinder"},
      {67, "WsPacket", 72, "CommonParam"},
      {73, "ReqGetconfig", 97, "KolviEcho"},
      {98, "ReqOpenCamera", 98, "ReqOpenCamera"},
      {99, "ReqCloseCamera", 155, "ReqAutoShutdown"},
      {156, "ReqManualSingleStepFocus", 183, "ReqDualCameraLinkage"},
      {184, "PictureMatching", 233, "ProgressCaptureMosaic"},
      {211, "OneClickGotoState", 212, "StreamType"},
      {234, "Wb", 264, "AutoCooling"},
      {265, "ReqStartPanoramaByGrid", 282, "ReqUpdatePanoramaFramingRect"},
      {283, "ReqSetExposure", 290, "ResSetAutoParam"},
      {291, "ReqOpenRgb", 296, "ReqReboot"},
      {297, "ShootingTaskMsg", 316, "ResDeleteShootingSchedule"},
      {317, "ReqSetTime", 322, "ReqSetLocation"},
      {323, "TaskAttr", 329, "ResTaskCenter"},
      {330, "ClientParams", 336, "ResSwitchShootingTech"},
      {337, "ReqGetDeviceStateInfo", 348, "ResGetDeviceStateInfo"},
      {349, "ReqStartTrack", 357, "ReqStartTrackClick"},
      {358, "ReqVoiceCommand", 373, "ResNotifyVoiceAssistant"},
  };
  const pb::FileDescriptor* file = File_kolvi_proto();
  for (const Run& r : runs) {
    EXPECT_EQ(file->message_type(r.first)->name(), r.firstName) << r.first;
    EXPECT_EQ(file->message_type(r.last)->name(), r.lastName) << r.last;
  }
  // 210 and 213 are the neighbours of the inner run 211 to 212 and pin its borders from outside;
  // 321 pins a message in the interior of the run 317 to 322.
  EXPECT_EQ(file->message_type(210)->name(), "SentryState");
  EXPECT_EQ(file->message_type(213)->name(), "MultiTrackResult");
  EXPECT_EQ(file->message_type(321)->name(), "ReqsetMasterLock");

  const char* enums[] = {"WsMajorVersion",   "WsMinorVersion",       "VocalType",
                         "OperationState",   "AstroState",           "SentryModeState",
                         "SentryObjectType", "ShootingScheduleState"};
  // Covers the first eight of the 15 file-level enumerations. The other seven are held by their
  // count alone.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(file->enum_type(i)->name(), enums[i]) << i;
}

// Rebuilds the expected JSON name of each field from its declared name and compares it with what
// protobuf derived. An explicit json_name option that departs from the rule would show up here.
TEST(CatalogueSchema, JsonNamesDropUnderscoresAndCapitaliseTheNextLetter) {
  const pb::FileDescriptor* file = File_kolvi_proto();
  int fields = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* m = file->message_type(i);
    // The inner loop header also advances the total, so the sum below covers the fields of all
    // messages.
    for (int f = 0; f < m->field_count(); ++f, ++fields) {
      const std::string& name = m->field(f)->name();
      std::string want;
      bool upper = false;
      // An underscore is dropped and arms the flag for the next character: "cam_id" becomes
      // "camId". A digit or capital after an underscore is copied as it is and still clears the
      // flag, so "a_1b" gives "a1b". The first letter isn't changed.
      for (char c : name) {
        if (c == '_') {
          upper = true;
        } else {
          want.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
          upper = false;
        }
      }
      EXPECT_EQ(m->field(f)->json_name(), want) << m->name() << "." << name;
    }
  }
  EXPECT_EQ(fields, 923);
  // A name that is already in camel case has no underscore to act on and passes through unchanged.
  EXPECT_EQ(CommonParam::descriptor()->FindFieldByName("hasAuto")->json_name(), "hasAuto");
}

// Unpacks a whole gzip stream in one call. It uses EXPECT because the ASSERT macros return without
// a value and can't be used in a function that returns a string.
std::string Gunzip(const std::string& gz) {
  z_stream z{};
  // 15 asks for the largest window, and the added 16 makes zlib accept a gzip wrapper only, so a
  // plain zlib stream would be refused.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // The output must fit into this 1 MiB buffer. With Z_FINISH a longer result would not reach
  // Z_STREAM_END, and the check on inflate would fail.
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes produced; the zero bytes left behind them would otherwise spoil
  // the parse.
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(CatalogueSchema, CompressedDescriptorIsMadeOnceUnderConcurrentFirstRequests) {
  // The vector has its full size before the threads start and doesn't grow, so the slot references
  // they capture stay valid. Each thread writes its own slot, and join orders those writes before
  // the reads, so no lock is needed.
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  threads.reserve(seen.size());
  for (auto& slot : seen) {
    threads.emplace_back([&slot] { slot = &kolvi::proto::CompressedFileDescriptor(); });
  }
  for (auto& t : threads) t.join();
  // Equal addresses show that all eight callers got the same string object, not equal copies.
  for (const std::string* s : seen) EXPECT_EQ(s, seen[0]);

  const std::string& gz = *seen[0];
  ASSERT_GE(gz.size(), 2u);
  // 1F 8B are the two bytes that open a gzip stream.
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1F);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8B);
  pb::FileDescriptorProto proto;
  // The copy must unpack to a descriptor that agrees with the live one: the same count, and
  // WsPacket at index 67 as in the table of runs.
  ASSERT_TRUE(proto.ParseFromString(Gunzip(gz)));
  EXPECT_EQ(proto.name(), "kolvi.proto");
  EXPECT_EQ(proto.message_type_size(), 374);
  EXPECT_EQ(proto.message_type(67).name(), "WsPacket");
}

}  // namespace
