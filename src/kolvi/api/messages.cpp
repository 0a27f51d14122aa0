#include "kolvi/api/messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <google/protobuf/descriptor.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "kolvi/api/names.h"
#include "kolvi/proto/codec.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/proto/strict_json.h"

namespace kolvi::api {

namespace pb = google::protobuf;
namespace json = proto::json;

namespace {

constexpr uint32_t kStreamTypeCmd = 15234;
constexpr size_t kMaxMapFile = 1 << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

Error SystemError(const std::string& path, int e) {
  return Error(path + ": " + std::strerror(e), std::error_code(e, std::generic_category()));
}

std::expected<std::string, Error> ReadSmallFile(const std::string& path) {
  // Non-blocking, so that a FIFO named by mistake fails instead of hanging.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(SystemError(path, errno));
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(SystemError(path, e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxMapFile) {
      ::close(fd);
      return std::unexpected(Error(path + ": larger than 1 MiB"));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

MessageMap::MessageMap() { Set(kStreamTypeCmd, StreamType::descriptor()); }

void MessageMap::Set(uint32_t cmd, Role role, const pb::Descriptor* type) {
  said_[{cmd, role}] = type;
}

void MessageMap::Set(uint32_t cmd, const pb::Descriptor* type) {
  for (Role r : kRoles) Set(cmd, r, type);
}

std::expected<void, Error> MessageMap::Add(std::string_view given) {
  size_t eq = given.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected(
        Error("expected CMD=MESSAGE or CMD:ROLE=MESSAGE, got " + std::string(given)));
  }
  std::string_view left = Trim(given.substr(0, eq));
  std::optional<Role> role;
  if (size_t colon = left.find(':'); colon != std::string_view::npos) {
    role = ParseRole(Trim(left.substr(colon + 1)));
    if (!role) {
      return std::unexpected(Error("unknown role " + std::string(left.substr(colon + 1)) +
                                   " (request, response or notification)"));
    }
    left = Trim(left.substr(0, colon));
  }
  auto cmd = ParseCommand(left);
  if (!cmd) return std::unexpected(cmd.error());
  auto type = FindMessage(Trim(given.substr(eq + 1)));
  if (!type) return std::unexpected(type.error());
  if (role) {
    Set(*cmd, *role, *type);
  } else {
    Set(*cmd, *type);
  }
  return {};
}

std::expected<void, Error> MessageMap::AddFile(const std::string& path) {
  auto text = ReadSmallFile(path);
  if (!text) return std::unexpected(text.error());
  std::string_view body = *text;
  while (!body.empty() && std::strchr(" \t\r\n", body.front())) body.remove_prefix(1);
  if (body.starts_with("{") || body.starts_with("[")) {
    if (auto added = addJson(*text); !added) return std::unexpected(Error(path, added.error()));
    return {};
  }
  return addLines(*text, path);
}

std::expected<void, Error> MessageMap::AddFileFromEnvironment() {
  const char* path = std::getenv("KOLVI_MAP");
  if (!path || !*path) return {};
  if (auto added = AddFile(path); !added) return std::unexpected(Error("KOLVI_MAP", added.error()));
  return {};
}

std::expected<void, Error> MessageMap::addLines(std::string_view text, const std::string& path) {
  size_t lineNo = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    ++lineNo;
    start = end + 1;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trim(line);
    if (line.empty()) continue;
    if (auto added = Add(line); !added) {
      return std::unexpected(Error(path + ":" + std::to_string(lineNo), added.error()));
    }
  }
  return {};
}

std::expected<void, Error> MessageMap::addJson(std::string_view text) {
  if (!proto::IsValidUtf8(text)) return std::unexpected(Error("not valid UTF-8"));
  auto doc = json::Parse(text);
  if (!doc) return std::unexpected(Error(doc.error()));
  if (doc->kind != json::Value::Kind::Object) return std::unexpected(Error("not a JSON object"));
  // Checked whole before anything is taken, so that a bad map changes nothing.
  std::map<std::pair<uint32_t, Role>, const pb::Descriptor*> taken;
  for (const auto& [key, entry] : doc->members) {
    auto cmd = ParseCommand(key);
    if (!cmd) return std::unexpected(cmd.error());
    if (entry.kind != json::Value::Kind::Object) {
      return std::unexpected(Error(fmt::format("\"{}\": {} where an object of roles belongs", key,
                                               json::KindName(entry.kind))));
    }
    for (const auto& [field, value] : entry.members) {
      if (field == "module") continue;
      if (field == "cmd") {
        if (value.kind != json::Value::Kind::Number || value.text != std::to_string(*cmd)) {
          return std::unexpected(Error(fmt::format("\"{}\": \"cmd\" is not {}", key, *cmd)));
        }
        continue;
      }
      auto role = ParseRole(field);
      if (!role || field != RoleName(*role)) {
        return std::unexpected(Error(
            fmt::format("\"{}\": unknown key \"{}\" (request, response, notification; cmd, module)",
                        key, field)));
      }
      const pb::Descriptor* type = nullptr;
      if (value.kind == json::Value::Kind::String && !value.text.empty()) {
        auto found = FindMessage(value.text);
        if (!found) return std::unexpected(Error(fmt::format("\"{}\"", key), found.error()));
        type = *found;
      } else if (value.kind != json::Value::Kind::Null && value.kind != json::Value::Kind::String) {
        return std::unexpected(Error(fmt::format("\"{}\": \"{}\" is {}, not a message name or null",
                                                 key, field, json::KindName(value.kind))));
      }
      taken[{*cmd, *role}] = type;
    }
  }
  for (const auto& [at, type] : taken) said_[at] = type;
  return {};
}

Choice MessageMap::Find(uint32_t cmd, Role role) const {
  if (auto it = said_.find({cmd, role}); it != said_.end()) {
    if (!it->second) return {};
    return {it->second, cmd == kStreamTypeCmd && it->second == StreamType::descriptor()
                            ? Source::Known
                            : Source::Said};
  }
  if (guess_) {
    if (const pb::Descriptor* type = GuessByName(cmd).Only(role)) return {type, Source::ByName};
  }
  return {};
}

Choice MessageMap::FindForType(uint32_t cmd, uint32_t type) const {
  auto role = RoleOfType(type);
  if (!role) return {};
  return Find(cmd, *role);
}

}  // namespace kolvi::api
