#pragma once
// The simulator's behaviours, one row of a table each, chosen by name on its
// command line.

#include <string_view>
#include <vector>

namespace sim {

enum class HttpMode {
  Stream,  // multipart/x-mixed-replace with test-pattern JPEG frames until the client leaves
  Fixed,   // one response with the scenario's status, Content-Type and body
};

struct Scenario {
  std::string_view name;
  std::string_view description;
  bool answer = true;            // answer each request with a packet of its command number
  bool notifyStreamType = true;  // push a stream-type notification after each open-camera request
  HttpMode http = HttpMode::Stream;
  unsigned status = 200;
  std::string_view contentType = {};  // Fixed only; empty: no Content-Type header
  std::string_view body = {};        // Fixed only
};

const std::vector<Scenario>& Scenarios();

// The scenario of that name, or null.
const Scenario* FindScenario(std::string_view name);

}  // namespace sim
