#pragma once
// The one place that includes Asio and Beast. Boost 1.74's Asio uses std::exchange
// without including <utility> when C++20 coroutines are on, so it comes first.

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kolvi {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// The completion token of a coroutine's operation whose failure is a value in
// `ec`, not an exception.
inline auto Await(beast::error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }
}  // namespace kolvi
