#pragma once
// The options that every subcommand takes, and the one way to open the
// connection they describe. The address or URL is checked when the option is
// read, so that bad input is refused before anything is sent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "kolvi/common/error.h"
#include "kolvi/proto/text_form.h"
#include "kolvi/transport/client.h"

namespace kolvi_cli {

inline constexpr const char* kDefaultAddress = "192.168.88.1";
inline constexpr const char* kDefaultClientID = "kolvi";

// The groups of common options; a subcommand takes those that mean something to it.
enum OptionGroup : unsigned {
  kConnectionOptions = 1,  // --addr, --url, --client-id
  kTimeoutOption = 2,      // --timeout
  kOutputOptions = 4,      // --json, --show-secrets, --emit-defaults
  kModuleOption = 8,       // --module
  kRequestOptions = kTimeoutOption | kModuleOption,
};

struct CommonOptions {
  std::string address = kDefaultAddress;  // host name, IPv4 or IPv6 address
  std::string url;                        // when set, used instead of the address
  std::string clientID = kDefaultClientID;
  std::chrono::milliseconds timeout{10000};         // --timeout: the wait for an answer
  std::chrono::milliseconds connectTimeout{10000};  // --connect-timeout: lookup, TCP, handshake
  std::optional<uint32_t> module;  // --module; else derived from the command number
  bool json = false;
  bool showSecrets = false;
  bool emitDefaults = false;
  bool addressGiven = false, urlGiven = false;

  kolvi::proto::Secrets secrets() const {
    return showSecrets ? kolvi::proto::Secrets::Shown : kolvi::proto::Secrets::Masked;
  }
  // What the connection goes to, for messages: the URL, or the address.
  std::string Target() const { return url.empty() ? address : url; }
};

// Takes the next word when it is a common option of the groups; a bad value
// fails `args`.
bool ParseCommonOption(Args& args, CommonOptions& options, unsigned groups);

// After the arguments: --addr and --url exclude each other; without either,
// KOLVI_URL or KOLVI_ADDR names the telescope (not both). The error is the
// message for the user.
std::optional<std::string> FinishConnectionOptions(CommonOptions& options);

// The help text of the common options of the groups, for a subcommand's --help.
std::string CommonHelp(unsigned groups);

// An --addr value (or KOLVI_ADDR's, as `what` says) checked: the error says why
// it is no address, and points to --url where it holds a port.
std::optional<std::string> CheckAddressOption(std::string_view what, const std::string& value);

// The control service's URL that the options name: --url, or ws://ADDRESS:9900/?client_id=ID.
std::string ControlUrl(const CommonOptions& options);

// The link's settings that the options give (the connect time-out).
kolvi::transport::ClientOptions LinkOptions(const CommonOptions& options);

// Opens the connection the options name; failures read "connect: CAUSE".
std::expected<void, kolvi::Error> Open(kolvi::transport::Client& client,
                                       const CommonOptions& options);

// The options that each subcommand takes: the one list that the command line is
// checked against before a subcommand parses it, and that the bash completion
// reads (kolvi --completion-table).

// What an option's value is, as the completion offers it.
enum class OptionValue {
  None,       // a flag
  Word,       // a number, an address, a URL, ...: nothing offered
  File,       // a file name
  Directory,  // a folder
  Commands,   // command names, comma-separated (--cmd)
  Types,      // packet types, comma-separated (--type)
  Message,    // a message name (--reply)
  Mapping,    // CMD[:ROLE]=MESSAGE (--as)
};

struct OptionSpec {
  std::string_view name;
  OptionValue value = OptionValue::None;
  // Set for an option that the subcommand refuses with a word of its own on
  // where it goes instead; such an option is not offered.
  std::string_view refusal = {};
};

struct SubcommandOptions {
  std::string_view subcommand;
  std::vector<OptionSpec> options;  // --help and -h aside, which every one takes
};

const std::vector<SubcommandOptions>& OptionTable();

// The words of a subcommand checked against its options, up to --help: an
// option it does not take, or a value given to a flag, is the error returned
// (for a usage error, status 2), with the near names of those it takes. Other
// words and the values of its options are left to the subcommand.
std::optional<std::string> CheckOptionWords(std::string_view subcommand,
                                            std::span<const std::string> words);

// The table for the bash completion: one line a subcommand, "SUBCOMMAND
// OPTION[=KIND] ...", KIND one of word, file, dir, commands, types, message, mapping.
std::string CompletionTable();

// A decimal number of seconds (at most a day), as --timeout and --duration take it.
std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text);

// A decimal unsigned number that fits 32 bits.
std::optional<uint32_t> ParseUint32(std::string_view text);

}  // namespace kolvi_cli
