// kolvi snapshot: one complete JPEG frame of the MJPEG stream saved in a file,
// or a numbered series of them some time apart (a time-lapse).

#include <fmt/core.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "args.h"
#include "exit_status.h"
#include "kolvi/mjpeg/reader.h"
#include "output.h"
#include "output_file.h"
#include "packet_output.h"
#include "picture_options.h"
#include "stop_signal.h"
#include "subcommands.h"

namespace kolvi_cli {

namespace {

// Printed by --help, with the texts of the shared picture options after it. A bad argument gets
// only its own message here, without this text.
constexpr const char* kUsage =
    "usage: kolvi snapshot [--out FILE.jpg] [--count N [--interval S]] [OPTIONS]\n"
    "\n"
    "Saves one complete JPEG frame of the telescope's MJPEG stream in FILE (default\n"
    "snapshot.jpg); with --count N, N frames S seconds apart, numbered before the\n"
    "extension (FILE-0001.jpg, FILE-0002.jpg, ...). Each file is written under a\n"
    "temporary name in its folder and renamed into place once whole; an existing\n"
    "file is refused unless --force. FILE - is standard output (the frames one\n"
    "after another); a FIFO or a device is written in place; a symbolic link to a\n"
    "file is refused. Prints a line for each file saved (on standard error with -).\n"
    "\n"
    "  --out FILE            where to save the frame (default snapshot.jpg)\n"
    "  --count N             a series of N frames\n"
    "  --interval S          seconds from one frame of a series to the next (default 1)\n";

constexpr const char* kDefaultOut = "snapshot.jpg";

// FILE.jpg as the i-th of `count` files: FILE-0001.jpg; the path itself when
// there is one file.
std::string Numbered(const std::string& path, uint32_t i, uint32_t count) {
  // With "-" the name stays the same for the whole series, so every frame goes to standard output
  // in turn.
  if (count == 1 || path == "-") return path;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // The last dot counts as an extension only inside the file's own name. In "a.b/shot" the dot at
  // 1 lies before the slash at 3, so the number goes at the end: "a.b/shot-0001".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1)) {
    dot = path.size();  // no extension (a dot that starts the name is none)
  }
  // At least four digits, more when the count needs them, so that the names sort in the order of
  // the frames: a count of 20 gives 0001, a count of 12000 gives 00001.
  int width = std::max<int>(4, static_cast<int>(std::to_string(count).size()));
  // The inner {} takes the width, which therefore follows its number in the arguments: "shot.jpg"
  // with i = 7 and count = 20 becomes "shot-0007.jpg".
  return fmt::format("{}-{:0{}}{}", path.substr(0, dot), i, width, path.substr(dot));
}

int StatusOf(const kolvi::Error& error) {
  return error.kind() == kolvi::ErrorKind::Timeout ? kTimedOut : kConnectionFailed;
}

}  // namespace

// Parses and checks all arguments, checks the output names, connects once, then saves the whole
// series from that one connection. Frames already committed stay in place when a later step fails.
int RunSnapshot(SubcommandArgs words) {
  Args args(words);
  PictureOptions options;
  options.out = kDefaultOut;
  uint32_t count = 1;
  std::chrono::milliseconds interval{1000};
  std::string value;
  while (!args.Done()) {
    if (args.Flag("--help") || args.Flag("-h")) {
      Out(std::string(kUsage) + "\n" + kPictureHelp + kPictureJsonHelp);
      return kOk;
    }
    if (ParsePictureOption(args, options)) continue;
    if (args.Value("--count", value)) {
      // The option can match and still leave args failed; value is then not parsed.
      if (args.failed()) break;
      auto n = ParseUint32(value);
      if (!n || *n == 0 || *n > 999999)
        args.Fail("--count " + value + ": not a count from 1 to 999999");
      // Fail() only records the error and control goes on to this line, so n may be empty here.
      // The fallback is never used for a run, since args.failed() returns before anything is read.
      count = n.value_or(1);
    } else if (args.Value("--interval", value)) {
      if (args.failed()) break;
      auto s = ParseSeconds(value);
      if (!s) args.Fail("--interval " + value + ": not a number of seconds above 0");
      interval = s.value_or(interval);
    } else {
      args.Fail("unexpected argument " + args.Next());
    }
  }
  if (args.failed()) return Fail(kBadInput, "snapshot: " + args.error());
  if (auto bad = FinishPictureOptions(options)) return Fail(kBadInput, "snapshot: " + *bad);

  // Every name of the series is checked before anything is read.
  std::vector<std::string> paths;
  for (uint32_t i = 1; i <= count; ++i) paths.push_back(Numbered(options.out, i, count));
  for (const std::string& path : paths) {
    // Without this pass, a name already taken by the seventh frame, say, would show only after six
    // had been saved.
    if (auto free = CheckOutputPath(path, options.force); !free) {
      return Fail(kConnectionFailed, "snapshot: " + free.error().message());
    }
  }

  // Declared before stop, and so destroyed after it: stop's destructor joins the signals' thread,
  // which may be calling Cancel() on this reader.
  kolvi::mjpeg::Reader reader(options.Reader());
  StopOnSignal stop([&] { reader.Cancel(); });
  uint32_t saved = 0;
  // A signal cuts the run short, connecting or between the frames of a series:
  // 128 + its number, the files saved so far kept.
  auto fail = [&](const kolvi::Error& error) {
    // A cancelled Open or NextFrame comes back as an ordinary error, so the signal is looked at
    // first. The number is stored before the stopped flag is set, so it is valid here: SIGINT
    // gives 130, SIGTERM 143.
    if (stop.stopped()) {
      Err(fmt::format("kolvi snapshot: interrupted ({}), {} of {} saved\n",
                      stop.signal() == SIGINT ? "SIGINT" : "SIGTERM", saved, count));
      return 128 + stop.signal();
    }
    return Fail(StatusOf(error), "snapshot: " + error.message());
  };
  if (auto opened = reader.Open(options.Url()); !opened) return fail(opened.error());

  // Due at once: the first frame that arrives is saved without waiting an interval.
  auto due = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < count; ++i) {
    // The first frame that ends once the time has come; those before are passed over.
    std::string frame;
    // Reading goes on through the wait instead of a sleep, so the frame kept is one that has just
    // arrived and not an old one left queued in the connection.
    do {
      auto next = reader.NextFrame();
      if (!next) return fail(next.error());
      frame = std::move(*next);
    } while (std::chrono::steady_clock::now() < due);
    auto taken = std::chrono::system_clock::now();
    // Counted from the previous due time, not from now, so that small delays do not add up: with
    // an interval of 1 s, frames fall due at 0, 1, 2 s even if one ends at 1.05. After a delay of
    // several intervals, the next frames are saved one after another until the schedule is caught
    // up.
    due += interval;

    auto file = OutputFile::Create(paths[i], options.force);
    if (!file) return Fail(kConnectionFailed, "snapshot: " + file.error().message());
    if (auto written = file->Write(frame); !written) {
      if (file->standardOutput()) return OutFailed("snapshot");
      return Fail(kConnectionFailed, "snapshot: " + written.error().message());
    }
    if (auto committed = file->Commit(); !committed) {
      return Fail(kConnectionFailed, "snapshot: " + committed.error().message());
    }
    std::string line =
        options.common.json
            ? fmt::format("{{\"time\":{},\"file\":{},\"bytes\":{}}}\n",
                          JsonString(LocalTime(taken, true)), JsonString(paths[i]), frame.size())
            : fmt::format("{} saved {} ({} bytes)\n", LocalTime(taken, false), paths[i],
                          frame.size());
    // Counted only after Commit, so that the message of an interrupted run counts whole files
    // only.
    ++saved;
    // Standard output carries the JPEG data itself here, and a line of text among the frames would
    // spoil it.
    if (paths[i] == "-") {
      Err(line);
    } else if (!Out(line)) {
      return OutFailed("snapshot");
    }
  }
  // A signal that comes while the last frame is being saved changes nothing: only a failed Open or
  // NextFrame leads to the interrupted status.
  return kOk;
}

}  // namespace kolvi_cli
