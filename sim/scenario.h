#pragma once
// The simulator's behaviours, one row of a table each, chosen by name on its
// command line. A row says how the control service treats the upgrade request,
// what it does after the first and after every later request (a list of steps),
// and how the MJPEG server answers.

#include <chrono>
#include <string_view>
#include <vector>

namespace sim {

// What the control service does with a connection's upgrade request.
enum class Handshake {
  Accept,  // completes the WebSocket handshake
  Refuse,  // answers with a plain HTTP response of the row's refuseStatus, no upgrade
  Stall,   // reads the request and never answers it
};

// One thing the control service does after reading a request.
enum class Act {
  Answer,      // a reply packet with the request's command number (an empty common reply)
  StreamType,  // after an open-camera request only: the stream-type notification of its encode type
  BinaryJunk,  // a binary message that is no packet
  TextJunk,    // a text message, valid UTF-8, that is no packet
  Pings,       // `count` pings
  Flood,       // `count` notifications of command 15234 without payload
  BigPacket,   // a notification whose data field holds kBigDataSize bytes
  Wait,        // a pause of `delay`; nothing is read meanwhile
  CloseFrame,  // a close frame; the session ends after the closing handshake
  Reset,       // the TCP connection reset at once (SO_LINGER 0); the session ends
};

struct Step {
  Act act;
  unsigned count = 1;                  // Pings, Flood
  std::chrono::milliseconds delay{0};  // Wait
  bool fragmented = false;             // Answer, StreamType: one-byte frames, a ping after each
};

inline constexpr size_t kBigDataSize = size_t{16} * 1024 * 1024;

enum class HttpMode {
  Stream,  // multipart/x-mixed-replace of test-pattern JPEG frames until the client leaves
  Fixed,   // one response: the row's status, Content-Type, Location and body
  StallBeforeHeader,  // reads the request and sends nothing until the client leaves
  StallInBody,        // sends a stream's header, then no body byte until the client leaves
  Reset,              // reads the request and resets the connection
  Off,                // nothing listens on the MJPEG port
};

// The body of a Fixed response.
enum class Body {
  Text,      // the row's text
  Snapshot,  // the snapshot JPEG (the image served at /snapshot.jpg)
};

struct Scenario {
  std::string_view name;
  std::string_view description;
  Handshake handshake = Handshake::Accept;
  unsigned refuseStatus = 0;
  // Done once the handshake is over, before any request is read, as if after an
  // open-camera request with encode type 1.
  std::vector<Step> onConnect = {};
  std::vector<Step> firstRequest = {{Act::Answer}, {Act::StreamType}};
  std::vector<Step> laterRequests = {{Act::Answer}, {Act::StreamType}};
  HttpMode http = HttpMode::Stream;
  unsigned status = 200;              // Fixed
  std::string_view contentType = {};  // Fixed; empty: no Content-Type header
  std::string_view location = {};     // Fixed; empty: no Location header
  Body body = Body::Text;             // Fixed
  std::string_view text = {};         // Fixed, Body::Text
};

const std::vector<Scenario>& Scenarios();

// The scenario of that name, or null.
const Scenario* FindScenario(std::string_view name);

}  // namespace sim
