#pragma once
// Which catalogue message a packet's data holds, for printing packets. Each
// command has a message for each role (request, response, notification), from
// the first of: what the user said (--as, --reply, a map file), what is known
// (15234 holds StreamType), and the guess by name (by_name.h), which is shown as
// such and can be turned off.
//
// A map file is a JSON object, command (name or number) to its roles:
//   {"CmdTeleSetExp": {"request": "ReqSetExp", "response": "ComResponse"},
//    "15234": {"notification": "StreamType"}}
// A role given as null or "" has no message (its data is shown in hex, whatever
// the guess). "cmd" and "module", as `kolvi list --json` writes them, may stand
// beside the roles: "cmd" must be the key's number, "module" is not read. The
// older form, CMD=MESSAGE lines with # comments, is read too.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "by_name.h"

namespace google::protobuf {
class Descriptor;
}

namespace kolvi_cli {

enum class Source { None, Said, Known, ByName };

struct Choice {
  const google::protobuf::Descriptor* type = nullptr;  // null: no message known
  Source source = Source::None;
};

class Decoders {
 public:
  Decoders();

  // "CMD=MESSAGE" for every role of CMD, or "CMD:ROLE=MESSAGE" for one
  // ("CmdWideOpenCamera:request=ReqOpenCamera"); a later one replaces the earlier.
  std::expected<void, std::string> Add(std::string_view given);
  // A map file: JSON, or CMD=MESSAGE lines (see above). At most 1 MiB.
  std::expected<void, std::string> AddFile(const std::string& path);

  void Set(uint32_t cmd, Role role, const google::protobuf::Descriptor* type);
  // Every role.
  void Set(uint32_t cmd, const google::protobuf::Descriptor* type);
  // The guess by name is on unless turned off.
  void Guess(bool on) { guess_ = on; }

  Choice Find(uint32_t cmd, Role role) const;
  // By the packet's type; a type of no role has no message.
  Choice FindForType(uint32_t cmd, uint32_t type) const;

 private:
  std::expected<void, std::string> addJson(std::string_view text);
  std::expected<void, std::string> addLines(std::string_view text, const std::string& path);

  std::map<std::pair<uint32_t, Role>, const google::protobuf::Descriptor*> said_;
  bool guess_ = true;
};

}  // namespace kolvi_cli
