#pragma once
// The recorder's connection to the telescope's control service: a WebSocket
// client stream opened on the recorder's io_context.

#include <chrono>
#include <expected>
#include <string>

#include "kolvi/common/asio.h"
#include "kolvi/common/error.h"
#include "kolvi/transport/ws_url.h"

namespace kolvi::record {

using WsStream = websocket::stream<beast::tcp_stream>;

// The largest message passed on or recorded. The telescope's own messages are
// far smaller; this leaves room for a 16 MiB data field.
inline constexpr size_t kMaxMessage = size_t{64} * 1024 * 1024;

// Looks the host up, connects and shakes hands, all within `timeout`. Failures
// read "ws dial URL: CAUSE"; a declined upgrade gives the HTTP status.
// "the server declined the WebSocket upgrade: HTTP 403 Forbidden: BODY'S FIRST LINE",
// the peer's text with control characters replaced and cut short.
std::string DeclinedBecause(const websocket::response_type& response);
// At most `limit` bytes of `text`, control characters as '?'.
std::string Printable(std::string_view text, size_t limit);

net::awaitable<std::expected<void, Error>> Dial(WsStream& ws, const transport::WsUrl& url,
                                                const std::string& urlText,
                                                std::chrono::milliseconds timeout);

}  // namespace kolvi::record
