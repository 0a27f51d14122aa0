#pragma once
// What a connection's TCP knows of the way to the peer, for the dead-link time.
//
// After a short outage the telescope's data comes when its TCP next resends,
// and its waits double while nothing is acknowledged: after an outage of 10 s
// the next try may be 9 s away, past a 15 s dead-link time counted from the last
// packet. Our own pings tell the two cases apart. When they had to be resent
// during the silence (the network lost them) and our TCP is no longer backing
// off (its last resend was acknowledged: the network is back, and the
// telescope's TCP with it), the telescope's data is on its way: the silence is
// given a second dead-link time. Bytes of ours may still be in flight then: a
// program that sends requests all the time always has some.
// A telescope whose service hangs acknowledges every ping at once, so nothing is
// resent, and the link ends at the first dead-link time, as it always did.

#include <cstdint>

namespace kolvi::transport {

struct TcpPath {
  bool known = false;        // the socket answered TCP_INFO
  uint32_t retransmits = 0;  // segments of ours resent, over the connection's life
  uint32_t backoff = 0;      // times the resend timer has doubled since the last acknowledgement
};

// The socket's TCP_INFO, or an unknown path for a socket that is not TCP.
TcpPath ReadTcpPath(int fd);

// Whether a silence that has reached the dead-link time is the network's, now
// over: `atFirstPing` read when the silence's first ping went out, `now` at the
// dead-link time.
inline bool NetworkCameBack(const TcpPath& atFirstPing, const TcpPath& now) {
  return atFirstPing.known && now.known && now.retransmits > atFirstPing.retransmits &&
         now.backoff == 0;
}

}  // namespace kolvi::transport
