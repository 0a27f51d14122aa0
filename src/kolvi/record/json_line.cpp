/*
 * Prints protobuf messages as one-line JSON, joins two such objects into one, and formats the
 * local time that the lines carry. Joining cuts and glues the text without parsing it, so it
 * depends on the compact form that the printer gives.
 */
#include "kolvi/record/json_line.h"

#include <fmt/core.h>
#include <google/protobuf/util/json_util.h>

#include <ctime>

#include "kolvi/record/format.h"

namespace kolvi::recording {

namespace pb = google::protobuf;

std::string LocalTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  std::time_t seconds = system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  char stamp[32], offset[8];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(offset, sizeof offset, "%z", &local);  // +0100
  std::string_view zone(offset);
  // "+0530" is split into "+05" and "30" and written as "+05:30". A zone of another length is
  // appended as it is.
  if (zone.size() == 5) {  // ISO 8601 writes the offset's minutes after a colon
    return fmt::format("{}.{:03}{}:{}", stamp, ms, zone.substr(0, 3), zone.substr(3));
  }
  return fmt::format("{}.{:03}{}", stamp, ms, zone);
}

std::string JoinObjects(std::string_view a, std::string_view b) {
  // Two characters or fewer means "{}" or nothing, and a comma next to that would make invalid
  // JSON. Otherwise {"a":1} and {"b":2} give {"a":1,"b":2}; keys found in both are not merged.
  if (a.size() <= 2) return std::string(b);
  if (b.size() <= 2) return std::string(a);
  std::string out(a.substr(0, a.size() - 1));
  out += ',';
  out += b.substr(1);
  return out;
}

std::string ToJsonLine(const pb::Message& line) {
  std::string out;
  pb::util::JsonPrintOptions options;
  // Without this the printer would turn names into lowerCamelCase, and "down_s" would come out as
  // "downS".
  options.preserve_proto_field_names = true;
  // Line and Header only hold fields that always print.
  (void)pb::util::MessageToJsonString(line, &out, options);
  return out;
}

}  // namespace kolvi::recording
