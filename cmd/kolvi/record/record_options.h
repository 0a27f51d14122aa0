#pragma once
// The command line of `kolvi record`.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "map_options.h"

namespace kolvi::record {

inline constexpr const char* kDefaultAddress = "192.168.88.1";
inline constexpr unsigned short kProxyPort = 9900;
inline constexpr unsigned short kMjpegPort = 8092;

struct ListenAddress {
  std::string address;  // an IP address, without brackets
  unsigned short port = kProxyPort;
};

struct RecordOptions {
  std::string file;  // "-": standard output
  bool force = false;
  bool showSecrets = false;
  std::string address = kDefaultAddress;
  std::optional<std::string> url;  // instead of the address
  std::string from = "--addr";     // what gave the address or URL, for errors
  std::string clientID = "kolvi";
  std::chrono::milliseconds timeout{10000};
  std::optional<uint64_t> count;
  std::optional<std::chrono::milliseconds> duration;
  std::optional<ListenAddress> listen;  // proxy mode
  kolvi_cli::MapOptions maps;           // --as, --map, --no-guess
  bool emitDefaults = false;
  bool reconnect = true;  // --no-reconnect: the first drop ends the run
  bool help = false;
};

// The arguments after "record"; an error says which one is wrong. Without --addr
// or --url, KOLVI_URL or KOLVI_ADDR names the telescope.
std::expected<RecordOptions, std::string> ParseRecordOptions(const std::vector<std::string>& args);

// ADDRESS, ADDRESS:PORT, [V6] or [V6]:PORT; a bare IPv6 address has no port.
std::expected<ListenAddress, std::string> ParseListen(const std::string& text);

void RecordUsage(std::FILE* to);

}  // namespace kolvi::record
