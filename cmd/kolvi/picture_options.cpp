/*
 * Turns the arguments of the picture subcommands into a stream URL and the bounds for its reader.
 * ParsePictureOption fills PictureOptions one option at a time. FinishPictureOptions belongs after
 * the last of them, since only then is it settled whether an address or a stream URL was given.
 * Url() and Reader() then read the finished result.
 */
#include "picture_options.h"

#include <fmt/core.h>

#include <charconv>
#include <cstdlib>

#include "kolvi/mjpeg/http_url.h"
#include "kolvi/transport/address.h"

namespace kolvi_cli {

const char* const kPictureHelp =
    "Options:\n"
    "  --addr ADDRESS        the telescope (default KOLVI_ADDR, else 192.168.88.1); the\n"
    "                        stream is http://ADDRESS:8092/secondstream (KOLVI_URL names\n"
    "                        the control service, and is not read here)\n"
    "  --stream-url URL      any other stream, http://HOST[:PORT][/PATH][?QUERY]; not\n"
    "                        with --addr\n"
    "  --timeout SECONDS     the most time for connecting, and for each frame (default 10)\n"
    "  --force               replace existing files (else they are refused)\n"
    "  --max-frame-size N    the largest frame taken, in bytes, K or M (default 16M)\n";
const char* const kPictureJsonHelp =
    "  --json                the lines on standard output as JSON objects\n";

// "16M" gives unit 1048576, loses its suffix, parses as 16 and returns 16777216.
std::optional<size_t> ParseSize(std::string_view text) {
  size_t unit = 1;
  if (text.ends_with('K') || text.ends_with('k')) unit = 1024;
  if (text.ends_with('M') || text.ends_with('m')) unit = size_t{1024} * 1024;
  if (unit != 1) text.remove_suffix(1);
  size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  constexpr size_t kMost = size_t{1024} * 1024 * 1024;
  // Dividing the limit instead of multiplying the value avoids overflow: with M the quotient is
  // 1024, so "1024M" passes and "1025M" is refused. A lone "K" leaves no digits, and "1.5M" stops
  // the parse at the point, so both are refused too.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > kMost / unit) {
    return std::nullopt;
  }
  return value * unit;
}

// True means the word was dealt with here, even if its value was bad, so the caller has to look at
// `args` for failure; false leaves the word to the caller.
bool ParsePictureOption(Args& args, PictureOptions& options) {
  std::string value;
  if (args.Value("--url", value)) {
    args.Fail("--url names the control service; the stream's URL is --stream-url");
    return true;
  }
  // The common options that mean nothing to the stream are refused, not ignored.
  if (args.Value("--client-id", value)) {
    args.Fail("--client-id: not an option of snapshot or stream");
    return true;
  }
  for (const char* name : {"--show-secrets", "--emit-defaults"}) {
    if (args.Flag(name)) {
      args.Fail(std::string(name) + ": not an option of snapshot or stream");
      return true;
    }
  }
  if (ParseCommonOption(args, options.common,
                        kConnectionOptions | kTimeoutOption | kOutputOptions)) {
    return true;
  }
  if (args.Value("--out", value)) {
    if (!args.failed() && value.empty()) args.Fail("--out must not be empty");
    options.out = value;
    return true;
  }
  if (args.Value("--stream-url", value)) {
    if (args.failed()) return true;
    // Parsed only as a check: the text is stored as given, and Url() returns it unchanged.
    if (auto url = kolvi::mjpeg::ParseHttpUrl(value); !url) {
      args.Fail("--stream-url " + value + ": " + url.error().message());
    }
    options.streamUrl = value;
    return true;
  }
  if (args.Value("--max-frame-size", value)) {
    if (args.failed()) return true;
    if (auto size = ParseSize(value)) {
      options.maxFrameSize = *size;
    } else {
      args.Fail("--max-frame-size " + value + ": not a size from 1 byte to 1G");
    }
    return true;
  }
  if (args.Flag("--force")) {
    options.force = true;
    return true;
  }
  return false;
}

std::optional<std::string> FinishPictureOptions(PictureOptions& options) {
  // With a stream URL the environment is not consulted, so a KOLVI_ADDR that happens to be set
  // does not conflict with --stream-url.
  if (!options.streamUrl.empty()) {
    if (options.common.addressGiven) return "--addr and --stream-url exclude each other: give one";
    return std::nullopt;
  }
  if (options.common.addressGiven) return std::nullopt;
  // An empty KOLVI_ADDR counts as unset and leaves the default address.
  if (const char* addr = std::getenv("KOLVI_ADDR"); addr && *addr) {
    if (auto bad = CheckAddressOption("KOLVI_ADDR", addr)) return bad;
    options.common.address = addr;
  }
  return std::nullopt;
}

std::string PictureOptions::Url() const {
  if (!streamUrl.empty()) return streamUrl;
  // The address was checked when it was read.
  std::string host = kolvi::transport::UrlHost(common.address).value_or(common.address);
  return fmt::format("http://{}:{}{}", host, kStreamPort, kStreamPath);
}

kolvi::mjpeg::ReaderOptions PictureOptions::Reader() const {
  // One --timeout serves as two separate bounds, so connecting does not use up the time of the
  // first frame.
  return {.connectTimeout = common.timeout,
          .frameTimeout = common.timeout,
          .maxFrameSize = maxFrameSize,
          .maxHeaderSize = kolvi::mjpeg::kDefaultMaxHeaderSize};
}

}  // namespace kolvi_cli
