#pragma once
// The options of the subcommands that save pictures from the MJPEG stream
// (snapshot, stream): where the stream is, where the pictures go, and the
// bounds on what is read.

#include <cstddef>
#include <optional>
#include <string>

#include "args.h"
#include "kolvi/mjpeg/reader.h"
#include "options.h"

namespace kolvi_cli {

inline constexpr unsigned short kStreamPort = 8092;
inline constexpr const char* kStreamPath = "/secondstream";

struct PictureOptions {
  CommonOptions common;   // --addr and --timeout name the telescope and bound the waits
  std::string out;        // --out
  bool force = false;     // --force: replace existing files
  std::string streamUrl;  // --stream-url; else from the address
  size_t maxFrameSize = kolvi::mjpeg::kDefaultMaxFrameSize;

  // http://ADDRESS:8092/secondstream, or --stream-url.
  std::string Url() const;
  kolvi::mjpeg::ReaderOptions Reader() const;
};

// Takes the next word when it is an option of the picture subcommands or a
// common one; a bad value fails `args`.
bool ParsePictureOption(Args& args, PictureOptions& options);

// After the arguments: --addr and --stream-url exclude each other; without
// either, KOLVI_ADDR names the telescope. The error is the message for the user.
std::optional<std::string> FinishPictureOptions(PictureOptions& options);

extern const char* const kPictureHelp;
// snapshot's --json; stream writes no lines on standard output.
extern const char* const kPictureJsonHelp;

// A size in bytes: a number, or one with K or M after it (KiB, MiB).
std::optional<size_t> ParseSize(std::string_view text);

}  // namespace kolvi_cli
