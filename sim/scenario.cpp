/*
 * Keeps the scenarios in one table, built on the first call and kept until the program exits, and
 * finds a row by scanning it. Fields that a row leaves out keep the defaults of Scenario, so
 * "normal" needs only its texts.
 */
#include "scenario.h"

namespace sim {

using namespace std::string_view_literals;

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> table = {
      {.name = "normal",
       .description = "answers every request, pushes stream-type notifications, streams MJPEG"},
      {.name = "mute",
       .description = "never answers and pushes nothing on the control service; streams MJPEG",
       .answer = false,
       .notifyStreamType = false},
      {.name = "marker-at-end",
       .description = "normal control service; the HTTP body is exactly FF D8 FF",
       .http = HttpMode::Fixed,
       .contentType = "image/jpeg",
       .body = "\xFF\xD8\xFF"sv},
      {.name = "not-found",
       .description = "normal control service; HTTP answers 404 with a text body",
       .http = HttpMode::Fixed,
       .status = 404,
       .contentType = "text/plain; charset=utf-8",
       .body = "404 page not found\n"},
  };
  return table;
}

// The match is exact, case included. The pointer leads into the static table, so it stays valid.
const Scenario* FindScenario(std::string_view name) {
  for (const Scenario& s : Scenarios()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace sim
