/*
 * Reduces the kernel's TCP state for a socket to the resend figures that NetworkCameBack compares.
 */
#include "kolvi/transport/tcp_path.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kolvi::transport {

TcpPath ReadTcpPath(int fd) {
  // Zeroed because an older kernel may fill in less than the whole struct.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return {};
  return {.known = true, .retransmits = info.tcpi_total_retrans, .backoff = info.tcpi_backoff};
}

}  // namespace kolvi::transport
