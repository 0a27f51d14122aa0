#pragma once
// Which catalogue messages a command's packets likely hold, guessed from the
// names alone: the catalogue does not tie messages to command numbers, so this
// is the project's own inference, always shown as "by name", never as a fact.
//
// A command "Cmd" + STEM takes the request "Req" + STEM and answers with
// "Res" + STEM; STEM is the name after "Cmd", or after "Cmd" and the module's
// word (Tele, Wide, Astro, System, Motor, Track, Focus, Pano, Task) when the
// whole has no match. A notification "Notify" + STEM holds the message STEM
// ("StateX" read as "XState" too). Names are compared ignoring case.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Descriptor;
}

namespace kolvi_cli {

// What a packet is to its command: the request, its answer (packet types
// response and reply), or a notification.
enum class Role { Request, Response, Notification };
inline constexpr std::array kRoles = {Role::Request, Role::Response, Role::Notification};

std::string_view RoleName(Role role);  // "request", "response", "notification"
std::optional<Role> ParseRole(std::string_view name);
// The role of a packet type: 0 request, 1 and 3 response, 2 notification.
std::optional<Role> RoleOfType(uint32_t type);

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
const ByName& GuessByName(uint32_t cmd);

}  // namespace kolvi_cli
