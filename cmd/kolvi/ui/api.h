#pragma once
// The JSON API under /api/, used by the page and by scripts (man/kolvi.1 lists
// it). Every input is checked as the command line's is: bad JSON, unknown names,
// wrong types and oversized bodies get a 4xx with {"error": ...}, and nothing is
// sent to the telescope.

#include <string>
#include <utility>
#include <vector>

#include "kolvi/common/asio.h"
#include "ui_context.h"

namespace kolvi_cli::ui {

struct Response {
  unsigned status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string filePath;  // when set, the body is this file
};

Response JsonError(unsigned status, std::string_view message);

class Api {
 public:
  explicit Api(UiContext& context) : c_(context) {}

  kolvi::net::awaitable<Response> Handle(const kolvi::http::request<kolvi::http::string_body>& req);

 private:
  kolvi::net::awaitable<Response> send(const std::string& body);
  kolvi::net::awaitable<Response> snapshot();
  Response record(const kolvi::http::request<kolvi::http::string_body>& req);
  Response message(const std::string& name);

  UiContext& c_;
};

}  // namespace kolvi_cli::ui
