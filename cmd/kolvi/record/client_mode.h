#pragma once
// `kolvi record` as a client: every message that arrives recorded, the link
// dialled again after a drop unless told not to.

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
  bool reconnect = true;
};

// Connects, then creates the file (so that --force replaces nothing when the
// telescope cannot be reached), writes the header and records until the run is
// stopped. A drop is dialled again after a back-off, and the return written as
// a gap line; without `reconnect` the drop ends the run, cut short. A failed
// first dial or file stops the run with the error in `dialError`.
net::awaitable<void> RecordAsClient(ClientTarget target, Recorder& recorder,
                                    std::optional<Error>& dialError);

}  // namespace kolvi::record
