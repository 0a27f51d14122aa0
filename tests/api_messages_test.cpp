// Which catalogue message a command's packets hold, through the public header
// alone: the guess by name, and the map files a user writes (JSON and the older
// lines), refused whole when any part is wrong.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kolvi/api/messages.h"
#include "kolvi/proto/kolvi.pb.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

namespace fs = std::filesystem;
using kolvi::api::MessageMap;
using kolvi::api::Role;
using kolvi::api::Source;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The rules of the guess, on names that show each: a module's word dropped,
// case ignored, the whole stem before the shorter one, State read backwards.
TEST(MessageMapByName, GuessesFollowTheNamingRules) {
  struct Case {
    uint32_t cmd;
    Role role;
    std::string want;  // empty: no guess
  };
  const Case cases[] = {
      {10009, Role::Request, "ReqSetExp"},            // CmdTeleSetExp
      {10009, Role::Response, ""},                    // no ResSetExp
      {12004, Role::Request, "ReqSetExp"},            // CmdWideSetExp
      {10036, Role::Response, "ResGetAllParams"},     // CmdTeleGetAllParams
      {13004, Role::Request, "ReqsetMasterLock"},     // CmdSystemSetMasterLock: case ignored
      {10031, Role::Request, "ReqSetIrCut"},          // CmdTeleSetIRCut
      {14003, Role::Request, "ReqMotorReset"},        // CmdMotorReset: not also ReqReset
      {14003, Role::Response, ""},                    // nor the Wi-Fi reset's ResReset
      {14000, Role::Request, "ReqMotorRun"},          // the module's word kept where it matches
      {10002, Role::Request, ""},                     // CmdTelePhotograph: ReqPhoto is no match
      {15243, Role::Notification, "Temperature"},     // NotifyTemperature
      {15211, Role::Notification, "AstroGotoState"},  // NotifyStateAstroGoto
      {15243, Role::Request, ""},
      {15234, Role::Notification, ""},  // no name, no guess
  };
  for (const Case& c : cases) {
    const auto* type = kolvi::api::GuessByName(c.cmd).Only(c.role);
    EXPECT_EQ(type ? type->name() : "", c.want) << c.cmd << " " << kolvi::api::RoleName(c.role);
  }
}

TEST(MessageMapFile, JsonAndLineFilesSetEachRoleAndBadOnesAreRefusedWhole) {
  TempDir dir{"kolvi-messages"};
  MessageMap map;
  ASSERT_TRUE(map.AddFile(dir.Write("map.json", R"({
    "CmdTeleSetExp": {"cmd": 10009, "module": "CameraTele", "response": "ComResWithInt"},
    "cmdtelegetexp": {"request": null, "response": "ComResWithDouble"},
    "15234": {"notification": "ResCommon"}
  })")));
  EXPECT_EQ(map.Find(10009, Role::Response).type, ComResWithInt::descriptor());
  EXPECT_EQ(map.Find(10009, Role::Request).source, Source::ByName);  // not in the map
  EXPECT_EQ(map.Find(10010, Role::Request).type, nullptr);           // null: none
  EXPECT_EQ(map.Find(10010, Role::Response).type, ComResWithDouble::descriptor());
  EXPECT_EQ(map.Find(15234, Role::Notification).type, ResCommon::descriptor());
  EXPECT_EQ(map.Find(15234, Role::Response).type, StreamType::descriptor());

  // The older form: CMD=MESSAGE for every role, CMD:ROLE=MESSAGE for one.
  ASSERT_TRUE(map.AddFile(
      dir.Write("map.txt", "# old\n12000 = ReqOpenCamera\n12000:response=ComResponse  # why\n")));
  EXPECT_EQ(map.Find(12000, Role::Request).type, ReqOpenCamera::descriptor());
  EXPECT_EQ(map.Find(12000, Role::Notification).type, ReqOpenCamera::descriptor());
  EXPECT_EQ(map.Find(12000, Role::Response).type, ComResponse::descriptor());

  struct Case {
    std::string text, wantInError;
  };
  const Case bad[] = {
      {R"({"CmdTeleSetExp": {"request": "ReqSetExp",}})", "line 2 column 43: a comma before '}'"},
      {R"({"CmdTeleSetExp": {"reply": "ComResponse"}})", "unknown key \"reply\""},
      {R"({"CmdTeleSetExp": {"cmd": 10010}})", "\"cmd\" is not 10009"},
      {R"({"CmdTeleSetExp": {"request": "ReqSetExpo"}})", "unknown message ReqSetExpo (near:"},
      {R"({"CmdNoSuch": {}})", "unknown command CmdNoSuch"},
      {R"({"CmdTeleSetExp": "ReqSetExp"})", "a string where an object of roles belongs"},
      {R"({"CmdTeleSetExp": {"request": 1}})", "\"request\" is a number, not a message name"},
      {R"([])", "not a JSON object"},
      // Nesting is bounded as in every JSON kolvi reads.
      {R"({"CmdTeleSetExp": {"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}}",
       "line 2 column 87: nested deeper than 64"},
      {"12000 ReqOpenCamera\n", "map.bad:2: expected CMD=MESSAGE"},
      {"12000:answer=ComResponse\n", "unknown role answer"},
  };
  for (const Case& c : bad) {
    MessageMap d;
    auto added = d.AddFile(dir.Write("map.bad", "\n" + c.text));
    ASSERT_FALSE(added) << c.text;
    EXPECT_TRUE(Has(added.error().message(), c.wantInError))
        << c.text << " -> " << added.error().message();
    // Nothing of a refused map is taken.
    EXPECT_EQ(d.Find(10009, Role::Response).type, nullptr) << c.text;
  }
}

}  // namespace
