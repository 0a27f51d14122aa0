#include "kolvi/api/messages.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <map>
#include <string>

#include "kolvi/api/commands.h"
#include "kolvi/common/near_names.h"
#include "kolvi/proto/descriptor.h"

namespace kolvi::api {

namespace pb = google::protobuf;

namespace {

constexpr std::string_view kModuleWords[] = {"Tele",  "Wide",  "Astro", "System", "Motor",
                                             "Track", "Focus", "Pano",  "Task"};

// The catalogue's messages named `name`, ignoring case.
void Named(std::string_view name, std::vector<const pb::Descriptor*>& out) {
  const pb::FileDescriptor* file = proto::File_kolvi_proto();
  std::string want = LowerAscii(name);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* d = file->message_type(i);
    if (LowerAscii(d->name()) == want && std::ranges::find(out, d) == out.end()) out.push_back(d);
  }
}

}  // namespace

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::Request: return "request";
    case Role::Response: return "response";
    case Role::Notification: return "notification";
  }
  return "";
}

std::optional<Role> ParseRole(std::string_view name) {
  for (Role r : kRoles) {
    if (RoleName(r) == LowerAscii(name)) return r;
  }
  return std::nullopt;
}

std::optional<Role> RoleOfType(uint32_t type) {
  switch (type) {
    case 0: return Role::Request;
    case 1:
    case 3: return Role::Response;
    case 2: return Role::Notification;
    default: return std::nullopt;
  }
}

namespace {

ByName Guess(uint32_t cmd) {
  ByName out;
  std::string_view name = CommandName(cmd);
  auto& request = out.candidates[static_cast<size_t>(Role::Request)];
  auto& response = out.candidates[static_cast<size_t>(Role::Response)];
  auto& notification = out.candidates[static_cast<size_t>(Role::Notification)];
  if (name.starts_with("Cmd")) {
    std::string_view rest = name.substr(3);
    std::vector<std::string_view> stems = {rest};
    for (std::string_view word : kModuleWords) {
      if (rest.size() > word.size() && rest.starts_with(word))
        stems.push_back(rest.substr(word.size()));
    }
    // The first stem that names anything names all: CmdMotorReset takes
    // ReqMotorReset, not also the Wi-Fi reset's ReqReset.
    for (std::string_view stem : stems) {
      Named("Req" + std::string(stem), request);
      Named("Res" + std::string(stem), response);
      if (!request.empty() || !response.empty()) break;
    }
  } else if (name.starts_with("Notify")) {
    std::string_view stem = name.substr(6);
    Named(stem, notification);
    if (stem.starts_with("State")) Named(std::string(stem.substr(5)) + "State", notification);
  }
  return out;
}

}  // namespace

const ByName& GuessByName(uint32_t cmd) {
  // Worked out once for every named command: it is asked for every packet.
  static const std::map<uint32_t, ByName> table = [] {
    std::map<uint32_t, ByName> t;
    for (const auto& c : NamedCommands()) t[c.number] = Guess(c.number);
    return t;
  }();
  static const ByName none;
  auto it = table.find(cmd);
  return it == table.end() ? none : it->second;
}

}  // namespace kolvi::api
