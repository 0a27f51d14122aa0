#pragma once
// `kolvi record` as a client: one connection, every message that arrives recorded.

#include <chrono>
#include <string>

#include "kolvi/common/asio.h"
#include "kolvi/transport/ws_url.h"
#include "recorder.h"

namespace kolvi::record {

struct ClientTarget {
  transport::WsUrl url;
  std::string urlText;
  std::string address;  // for the header: the address or URL as given
  std::chrono::milliseconds timeout;
  std::string file;
  bool replace = false;
};

// Connects, then creates the file (so that --force replaces nothing when the
// telescope cannot be reached), writes the header and records until the
// connection ends or the run is stopped. A failed dial or file stops the run
// with the error in `dialError`.
net::awaitable<void> RecordAsClient(ClientTarget target, Recorder& recorder,
                                    std::optional<Error>& dialError);

}  // namespace kolvi::record
