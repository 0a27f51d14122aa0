// kolvi stream: the MJPEG stream's frames saved as they come, one complete JPEG
// after another, until --duration, --frames, SIGINT or SIGTERM.

#include <fmt/core.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "args.h"
#include "exit_status.h"
#include "kolvi/mjpeg/reader.h"
#include "output.h"
#include "output_file.h"
#include "picture_options.h"
#include "stop_signal.h"
#include "subcommands.h"

namespace kolvi_cli {

namespace {

// Also printed after the message when an argument is bad or --out is missing.
constexpr const char* kUsage =
    "usage: kolvi stream --out FILE [--duration S] [--frames N] [OPTIONS]\n"
    "\n"
    "Saves the telescope's MJPEG stream in FILE as it comes: each frame, once it\n"
    "has arrived whole and is checked to be a complete JPEG, one after another (a\n"
    "raw MJPEG file). Ends after --duration or --frames, on SIGINT or SIGTERM, or\n"
    "when the stream ends; the file is written under a temporary name in its folder\n"
    "and renamed into place at the end, holding every whole frame and no part of\n"
    "one that was cut off. An existing FILE is refused unless --force. FILE - is\n"
    "standard output; a FIFO or a device is written in place; a symbolic link to a\n"
    "file is refused. Writes on standard error how many frames it saved.\n"
    "\n"
    "  --out FILE            where to save the stream\n"
    "  --duration S          end after S seconds\n"
    "  --frames N            end after N frames\n";

}  // namespace

// Saves frames to one file until a limit, a signal or an error ends the loop. The code after the
// loop then decides from saved, failure and stop whether the file is committed and which status is
// returned.
int RunStream(SubcommandArgs words) {
  Args args(words);
  PictureOptions options;
  std::optional<std::chrono::milliseconds> duration;
  uint64_t frames = 0;  // no limit
  std::string value;
  while (!args.Done()) {
    if (args.Flag("--help") || args.Flag("-h")) {
      Out(std::string(kUsage) + "\n" + kPictureHelp);
      return kOk;
    }
    if (ParsePictureOption(args, options)) continue;
    if (args.Value("--duration", value)) {
      if (args.failed()) break;
      // Stays empty without the option, which means no time limit; ParseSeconds also leaves it
      // empty for a bad value, and that run ends below.
      duration = ParseSeconds(value);
      if (!duration) args.Fail("--duration " + value + ": not a number of seconds above 0");
    } else if (args.Value("--frames", value)) {
      if (args.failed()) break;
      auto n = ParseUint32(value);
      if (!n || *n == 0) args.Fail("--frames " + value + ": not a count above 0");
      frames = n.value_or(0);
    } else {
      args.Fail("unexpected argument " + args.Next());
    }
  }
  // There is no default name here. The check is skipped after an earlier failure, so that the
  // first message is the one shown.
  if (!args.failed() && options.out.empty()) args.Fail("--out FILE is needed");
  if (args.failed()) return Fail(kBadInput, "stream: " + args.error() + "\n\n" + kUsage);
  if (auto bad = FinishPictureOptions(options)) return Fail(kBadInput, "stream: " + *bad);

  // Must outlive stop, whose thread calls Cancel() on it. Locals are destroyed in reverse order,
  // so the file goes first, then stop joins its thread, then the reader goes.
  kolvi::mjpeg::Reader reader(options.Reader());
  StopOnSignal stop([&] { reader.Cancel(); });
  // Made after the signals are taken, so that its temporary file goes with it
  // however the run ends.
  auto file = OutputFile::Create(options.out, options.force);
  if (!file) return Fail(kConnectionFailed, "stream: " + file.error().message());
  // Taken before connecting, so --duration covers the connection too: with 10 s asked for and 3 s
  // spent in Open, about 7 s of frames are saved.
  auto start = std::chrono::steady_clock::now();
  // Kept instead of returned at once, since frames saved before a failure must still be committed
  // below.
  std::optional<kolvi::Error> failure;
  uint64_t saved = 0;
  if (auto opened = reader.Open(options.Url()); !opened) failure = opened.error();
  // A deadline of its own would cut a frame in half; the run ends at the first
  // frame boundary past it instead, which comes within a frame's time.
  while (!failure && !stop.stopped() && (frames == 0 || saved < frames) &&
         (!duration || std::chrono::steady_clock::now() - start < *duration)) {
    // The limits are looked at only between calls. With --duration 5, a frame being waited for at
    // 4.9 s is still written when it ends at 5.1 s. A signal does not wait for that: Cancel()
    // makes this call fail.
    auto frame = reader.NextFrame();
    if (!frame) {
      failure = frame.error();
      break;
    }
    if (auto written = file->Write(*frame); !written) {
      // A write error returns without Commit, so a regular file never gets its final name, even if
      // earlier frames were written whole.
      if (file->standardOutput()) return OutFailed("stream");
      return Fail(kConnectionFailed, "stream: " + written.error().message());
    }
    ++saved;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int status = kOk;
  // After a signal the failure is most likely the effect of Cancel(), so it is neither printed nor
  // turned into an error status.
  if (failure && !stop.stopped()) {
    Err("kolvi: stream: " + failure->message() + "\n");
    status = failure->kind() == kolvi::ErrorKind::Timeout ? kTimedOut : kConnectionFailed;
  }
  if (saved == 0 && stop.stopped()) {
    // Cut short before the first frame, while connecting or waiting for it.
    Err(fmt::format("kolvi stream: interrupted ({}) before any frame; {} not written\n",
                    stop.signal() == SIGINT ? "SIGINT" : "SIGTERM", options.out));
    // Only a run without a single frame returns 128 plus the signal's number, 130 for SIGINT. Once
    // a frame is saved, a signal is a normal end and the status stays kOk.
    return 128 + stop.signal();
  }
  // No error is needed to get here: with --duration 1 and a connection that takes 2 s, the loop
  // never starts and status is still kOk. It is turned into a failure, since there is no file to
  // show for the run.
  if (saved == 0) {
    Err(fmt::format("kolvi stream: no frame saved; {} not written\n", options.out));
    return status == kOk ? kConnectionFailed : status;
  }
  // Reached after a lost connection too, as long as one frame was saved: the file is put in place,
  // and the status still tells of the failure.
  if (auto committed = file->Commit(); !committed) {
    return Fail(kConnectionFailed, "stream: " + committed.error().message());
  }
  std::string why;
  if (stop.stopped()) why = stop.signal() == SIGINT ? "; stopped: SIGINT" : "; stopped: SIGTERM";
  Err(fmt::format("kolvi stream: {} frames ({} bytes) saved in {} over {:.1f} s{}\n", saved,
                  file->size(), file->standardOutput() ? "standard output" : options.out, seconds,
                  why));
  return status;
}

}  // namespace kolvi_cli
