#pragma once
// What the client and the proxy share while they run: the file, the limits and
// the way to end the run.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "kolvi/common/error.h"
#include "kolvi/common/write_all.h"
#include "kolvi/proto/text_form.h"
#include "recording_file.h"

namespace kolvi::record {

// One line on standard error under the prefix that all of record's lines share.
template <typename... Args>
void Note(fmt::format_string<Args...> format, Args&&... args) {
  WriteAll(2, "kolvi record: " + fmt::format(format, std::forward<Args>(args)...) + "\n");
}

// "1 message", "2 messages".
inline std::string Plural(uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

class Recorder {
 public:
  Recorder(api::MessageMap decoders, proto::Secrets secrets, bool emitDefaults,
           std::optional<uint64_t> count, std::function<void()> stop)
      : decoders_(std::move(decoders)),
        secrets_(secrets),
        emitDefaults_(emitDefaults),
        count_(count),
        stop_(std::move(stop)) {}

  // Records one message. False once the run is over: the count is reached or the
  // file cannot be written (failure() says why).
  bool Record(std::string_view raw, bool text, recording::Direction dir) {
    if (over_ || !file_) return false;
    if (auto ok = file_->WriteMessage(raw, text, dir, decoders_, secrets_, emitDefaults_); !ok) {
      Fail(ok.error());
      return false;
    }
    ++(dir == recording::Direction::In ? in_ : out_);
    if (count_ && file_->messages() >= *count_) Stop("--count reached");
    return true;
  }

  // Ends the run, giving why; the first reason is kept. `asked` is false when the
  // run ended early, by the connection's end: the recording is then cut short.
  void Stop(std::string why, bool asked = true) {
    if (over_) return;
    over_ = true;
    asked_ = asked;
    why_ = std::move(why);
    stop_();
  }
  // The file could not be written: the run ends, and failure() says why.
  void Fail(Error why) {
    if (!failure_) failure_ = std::move(why);
    Stop("the recording cannot be written");
  }
  // A signal ended the run; its number.
  void Signalled(int signal) {
    if (!over_) signal_ = signal;
    Stop(signal == SIGINT ? "SIGINT" : "SIGTERM");
  }
  // A link to the telescope is lost and being dialled again (`who`: the client
  // of the proxy whose link it is, or null), or back or no longer dialled.
  void LinkDown(const void* who) { down_.try_emplace(who, std::chrono::steady_clock::now()); }
  void LinkUp(const void* who) { down_.erase(who); }
  // How long the link has been down, when the run ends while one is (the
  // longest, if several clients' are).
  std::optional<std::chrono::steady_clock::duration> DownNow() const {
    if (down_.empty()) return std::nullopt;
    auto since = std::chrono::steady_clock::time_point::max();
    for (const auto& [who, at] : down_) since = std::min(since, at);
    return std::chrono::steady_clock::now() - since;
  }
  bool cutShort() const { return !asked_; }
  int signal() const { return signal_; }

  bool over() const { return over_; }
  const std::string& why() const { return why_; }
  const std::optional<Error>& failure() const { return failure_; }
  uint64_t in() const { return in_; }
  uint64_t out() const { return out_; }
  // The file, once it is open.
  std::optional<RecordingFile>& file() { return file_; }
  const std::optional<RecordingFile>& file() const { return file_; }

 private:
  std::optional<RecordingFile> file_;
  api::MessageMap decoders_;
  proto::Secrets secrets_;
  bool emitDefaults_;
  std::optional<uint64_t> count_;
  std::function<void()> stop_;
  bool over_ = false;
  std::string why_;
  bool asked_ = true;
  int signal_ = 0;
  std::optional<Error> failure_;
  uint64_t in_ = 0, out_ = 0;
  std::map<const void*, std::chrono::steady_clock::time_point> down_;
};

}  // namespace kolvi::record
