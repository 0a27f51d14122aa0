#pragma once
// The options that every subcommand takes, and the one way to open the
// connection they describe. The address or URL is checked when the option is
// read, so that bad input is refused before anything is sent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "args.h"
#include "kolvi/common/error.h"
#include "kolvi/proto/text_form.h"
#include "kolvi/transport/client.h"

namespace kolvi_cli {

inline constexpr const char* kDefaultAddress = "192.168.88.1";
inline constexpr const char* kDefaultClientID = "kolvi";

struct CommonOptions {
  std::string address = kDefaultAddress;  // host name, IPv4 or IPv6 address
  std::string url;                        // when set, used instead of the address
  std::string clientID = kDefaultClientID;
  std::chrono::milliseconds timeout{10000};
  std::optional<uint32_t> module;  // --module; else derived from the command number
  bool json = false;
  bool showSecrets = false;

  kolvi::proto::Secrets secrets() const {
    return showSecrets ? kolvi::proto::Secrets::Shown : kolvi::proto::Secrets::Masked;
  }
  // What the connection goes to, for messages: the URL, or the address.
  std::string Target() const { return url.empty() ? address : url; }
};

// Takes the next word when it is a common option; a bad value fails `args`.
bool ParseCommonOption(Args& args, CommonOptions& options);

// The help text of the common options, for every subcommand's --help.
extern const char* const kCommonHelp;

// Opens the connection the options name; failures read "connect: CAUSE".
std::expected<void, kolvi::Error> Open(kolvi::transport::Client& client,
                                       const CommonOptions& options);

// A decimal number of seconds (at most a day), as --timeout and --duration take it.
std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text);

// A decimal unsigned number that fits 32 bits.
std::optional<uint32_t> ParseUint32(std::string_view text);

}  // namespace kolvi_cli
