#pragma once
// Which catalogue message a command's packets hold, for decoding them. Each
// command has a message for each role (request, response, notification), from
// the first of: what was given (Set, Add, a map file), what is known (15234
// holds StreamType), and the guess by name, which is told apart as such and can
// be turned off.
//
// The guess by name: the catalogue does not tie messages to command numbers, so
// this is an inference from the names alone, never a fact. A command "Cmd" +
// STEM takes the request "Req" + STEM and answers with "Res" + STEM; STEM is the
// name after "Cmd", or after "Cmd" and the module's word (Tele, Wide, Astro,
// System, Motor, Track, Focus, Pano, Task) when the whole has no match. A
// notification "Notify" + STEM holds the message STEM ("StateX" read as "XState"
// too). Names are compared ignoring case.
//
// A map file is a JSON object, command (name or number) to its roles:
//   {"CmdTeleSetExp": {"request": "ReqSetExp", "response": "ComResponse"},
//    "15234": {"notification": "StreamType"}}
// A role given as null or "" has no message (its data stays undecoded, whatever
// the guess). "cmd" and "module", as `kolvi list --json` writes them, may stand
// beside the roles: "cmd" must be the key's number, "module" is not read. The
// older form, CMD=MESSAGE lines with # comments, is read too. KOLVI_MAP in the
// environment names the user's own map file.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolvi/common/error.h"
#include "kolvi/common/export.h"

namespace google::protobuf {
class Descriptor;
}

namespace kolvi::api {

// What a packet is to its command: the request, its answer (packet types
// response and reply), or a notification.
enum class Role { Request, Response, Notification };
inline constexpr std::array kRoles = {Role::Request, Role::Response, Role::Notification};

KOLVI_EXPORT std::string_view RoleName(Role role);  // "request", "response", "notification"
// A role by its name, in any case.
KOLVI_EXPORT std::optional<Role> ParseRole(std::string_view name);
// The role of a packet type: 0 request, 1 and 3 response, 2 notification.
KOLVI_EXPORT std::optional<Role> RoleOfType(uint32_t type);

struct ByName {
  // The messages that the rules name for each role (by kRoles' order); one is a
  // guess, several are ambiguous and none is used.
  std::array<std::vector<const google::protobuf::Descriptor*>, 3> candidates;

  const std::vector<const google::protobuf::Descriptor*>& For(Role role) const {
    return candidates[static_cast<size_t>(role)];
  }
  // The one message named for the role, or null.
  const google::protobuf::Descriptor* Only(Role role) const {
    return For(role).size() == 1 ? For(role)[0] : nullptr;
  }
};

// The guess for a named command; nothing for a number without a name.
KOLVI_EXPORT const ByName& GuessByName(uint32_t cmd);

// Where a message of the map comes from.
enum class Source { None, Said, Known, ByName };

struct Choice {
  const google::protobuf::Descriptor* type = nullptr;  // null: no message known
  Source source = Source::None;
};

class KOLVI_EXPORT MessageMap {
 public:
  MessageMap();

  // "CMD=MESSAGE" for every role of CMD, or "CMD:ROLE=MESSAGE" for one
  // ("CmdWideOpenCamera:request=ReqOpenCamera"); a later one replaces the earlier.
  std::expected<void, Error> Add(std::string_view given);
  // A map file: JSON, or CMD=MESSAGE lines (see above). At most 1 MiB. A file
  // that is refused changes nothing; the error begins with the path.
  std::expected<void, Error> AddFile(const std::string& path);
  // The map file that KOLVI_MAP names, if it names one; the error begins "KOLVI_MAP: ".
  std::expected<void, Error> AddFileFromEnvironment();

  void Set(uint32_t cmd, Role role, const google::protobuf::Descriptor* type);
  // Every role.
  void Set(uint32_t cmd, const google::protobuf::Descriptor* type);
  // The guess by name is on unless turned off.
  void Guess(bool on) { guess_ = on; }

  Choice Find(uint32_t cmd, Role role) const;
  // By the packet's type; a type of no role has no message.
  Choice FindForType(uint32_t cmd, uint32_t type) const;

 private:
  std::expected<void, Error> addJson(std::string_view text);
  std::expected<void, Error> addLines(std::string_view text, const std::string& path);

  std::map<std::pair<uint32_t, Role>, const google::protobuf::Descriptor*> said_;
  bool guess_ = true;
};

}  // namespace kolvi::api
