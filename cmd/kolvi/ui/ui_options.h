#pragma once
// The command line of `kolvi ui`.

#include <cstddef>
#include <expected>
#include <string>

#include "kolvi/common/asio.h"
#include "options.h"
#include "subcommands.h"

namespace kolvi_cli::ui {

struct UiOptions {
  CommonOptions common;
  kolvi::net::ip::address listenAddress = kolvi::net::ip::make_address_v4("127.0.0.1");
  unsigned short listenPort = 8080;
  bool requireToken = false;  // --require-token; always off loopback
  std::string recordDir = ".";
  std::string streamUrl;  // else http://ADDRESS:8092/secondstream
  size_t logSize = 2000;  // entries kept for /api/log

  // The Host value of the listen address ("127.0.0.1:8080", "[::1]:8080").
  std::string HostPort() const;
  bool TokenNeeded() const { return requireToken || !listenAddress.is_loopback(); }
  std::string ControlUrl() const;
  std::string StreamUrl() const;
};

extern const char* const kUiUsage;

// The options, or the error to print (exit 2); `help` is set for --help.
// The common options that kolvi ui takes: the page masks secrets and formats
// its own JSON, so the output options would do nothing.
inline constexpr unsigned kUiGroups = kConnectionOptions | kTimeoutOption;

std::expected<UiOptions, std::string> ParseUiOptions(SubcommandArgs words, bool& help);

// The recordings' directory exists, is a directory, and this user can make files
// in it; else the error to print (exit 2).
std::expected<void, std::string> CheckRecordDir(const std::string& dir);

}  // namespace kolvi_cli::ui
