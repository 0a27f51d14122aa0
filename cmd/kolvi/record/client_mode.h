#pragma once
// `kolvi record` as a client: every message that arrives recorded, the link
// dialled again after a drop unless told not to.

#include <chrono>
#include <optional>
#include <string>

#include "kolvi/common/asio.h"
#include "kolvi/common/error.h"
#include "kolvi/transport/client.h"
#include "recorder.h"

namespace kolvi::record {

// The largest message passed on or recorded. The telescope's own messages are
// far smaller; this leaves room for a 16 MiB data field.
inline constexpr size_t kLargestMessage = size_t{64} * 1024 * 1024;

// The settings of the recorder's links to the telescope: the long-running
// liveness (a ping after 5 s of silence, the link let go after 15 s), every
// frame kept as it came.
transport::ClientOptions RecorderLinkOptions(std::chrono::milliseconds connectTimeout);

struct ClientTarget {
  std::string urlText;
  std::string address;  // for the header: the address or URL as given
  std::chrono::milliseconds timeout;
  std::string file;
  bool replace = false;
  bool reconnect = true;
};

// Connects, then creates the file (so that --force replaces nothing when the
// telescope cannot be reached), writes the header and records until the run is
// stopped, on this thread; `ioc` (the signals, --duration) is run meanwhile. A
// drop is dialled again after a back-off, and the return written as a gap line;
// without `reconnect` the drop ends the run, cut short. A failed first dial or
// file stops the run with the error in `dialError`.
void RecordAsClient(const ClientTarget& target, Recorder& recorder, net::io_context& ioc,
                    std::optional<Error>& dialError);

}  // namespace kolvi::record
