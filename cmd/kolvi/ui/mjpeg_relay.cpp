#include "mjpeg_relay.h"

#include <fmt/core.h>

#include <algorithm>

#include "kolvi/transport/reconnecting_client.h"
#include "packet_output.h"

namespace kolvi_cli::ui {

namespace {
// A refusal (the camera's server answered and said no, or the stream ended):
// tries back off from the first to the last.
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);
constexpr auto kLastBackoff = std::chrono::milliseconds(5000);
// No answer (the Wi-Fi gone): a try a second at most, each dial given up after
// this, as the control link does, so that the stream is back about a second
// after the network.
constexpr auto kUnansweredTry = std::chrono::milliseconds(1000);
}  // namespace

MjpegRelay::MjpegRelay(kolvi::net::io_context& io, std::string url,
                       kolvi::mjpeg::ReaderOptions options)
    : io_(io), url_(std::move(url)), options_(options) {
  // Started in the body, when the mutex, the condition and the viewer set that run() uses have
  // been built.
  thread_ = std::thread([this] { run(); });
}

MjpegRelay::~MjpegRelay() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so run() cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
    if (reader_) reader_->Cancel();
  }
  changed_.notify_all();
  thread_.join();
}

std::shared_ptr<MjpegRelay::Viewer> MjpegRelay::AddViewer() {
  auto viewer = std::make_shared<Viewer>(io_.get_executor());
  {
    std::lock_guard lock(mu_);
    viewers_.insert(viewer);
  }
  changed_.notify_all();
  return viewer;
}

void MjpegRelay::RemoveViewer(const std::shared_ptr<Viewer>& viewer) {
  std::lock_guard lock(mu_);
  viewers_.erase(viewer);
  // The last one gone: the upstream is closed now, not at its next frame.
  if (viewers_.empty() && reader_) reader_->Cancel();
}

Frame MjpegRelay::Latest() const {
  std::lock_guard lock(mu_);
  // The copy shares the JPEG instead of duplicating its bytes.
  return latest_;
}

size_t MjpegRelay::viewers() const {
  std::lock_guard lock(mu_);
  return viewers_.size();
}

std::string MjpegRelay::StatusJson() const {
  std::lock_guard lock(mu_);
  // fpsSince_ moves only when a frame arrives, so a stalled stream would go on showing its last
  // rate; after 3 s it reads 0.
  double fps = std::chrono::steady_clock::now() - fpsSince_ > std::chrono::seconds(3) ? 0 : fps_;
  return fmt::format("{{\"viewers\":{},\"upstream\":{},\"frames\":{},\"fps\":{:.1f},\"error\":{}}}",
                     viewers_.size(), JsonString(upstream_), frames_, fps, JsonString(error_));
}

void MjpegRelay::publish(std::string jpeg) {
  {
    std::lock_guard lock(mu_);
    latest_.jpeg = std::make_shared<const std::string>(std::move(jpeg));
    ++latest_.seq;
    ++frames_;
    ++fpsFrames_;
    auto now = std::chrono::steady_clock::now();
    if (now - fpsSince_ >= std::chrono::seconds(1)) {
      // Divides by the time really passed: 26 frames in 1.04 s give 25.0.
      fps_ =
          static_cast<double>(fpsFrames_) / std::chrono::duration<double>(now - fpsSince_).count();
      fpsSince_ = now;
      fpsFrames_ = 0;
    }
  }
  // Viewers are woken on their own thread; the set is read there too.
  kolvi::net::post(io_, [this] {
    std::lock_guard lock(mu_);
    // A timer must not be used from two threads at once. A viewer busy writing loses nothing, as
    // it compares `seq` before it next waits.
    for (const auto& v : viewers_) v->wake.cancel();
  });
}

void MjpegRelay::run() {
  auto backoff = kFirstBackoff;
  bool unanswered = false;  // the last try's cause: its next is a short one
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || !viewers_.empty(); });
    if (stopping_) return;
    auto options = options_;
    if (unanswered) options.dialTimeout = kUnansweredTry;
    const auto started = std::chrono::steady_clock::now();
    kolvi::mjpeg::Reader reader(options);
    reader_ = &reader;
    upstream_ = "opening";
    lock.unlock();
    auto opened = reader.Open(url_);
    std::optional<kolvi::Error> failure;
    if (!opened) {
      failure = opened.error();
    } else {
      {
        std::lock_guard inner(mu_);
        upstream_ = "open";
        error_.clear();
      }
      while (true) {
        auto frame = reader.NextFrame();
        if (!frame) {
          failure = frame.error();
          break;
        }
        backoff = kFirstBackoff;
        publish(std::move(*frame));
      }
    }
    lock.lock();
    reader_ = nullptr;
    if (stopping_) return;
    if (viewers_.empty()) {
      // Closed because nobody watches: no failure, no wait.
      upstream_ = "closed";
      continue;
    }
    upstream_ = "failed";
    error_ = failure ? failure->message() : "ended";
    unanswered =
        failure && kolvi::transport::DownCauseOf(*failure) == kolvi::transport::DownCause::NoAnswer;
    auto stopWaiting = [&] { return stopping_ || viewers_.empty(); };
    if (unanswered) {
      // A stream that went silent tries again at once; a dial that failed at
      // once (no route) waits out the rest of its second.
      changed_.wait_until(lock, started + kUnansweredTry, stopWaiting);
    } else {
      changed_.wait_for(lock, backoff, stopWaiting);
      backoff = std::min(backoff * 2,
                         std::chrono::duration_cast<std::chrono::milliseconds>(kLastBackoff));
    }
  }
}

}  // namespace kolvi_cli::ui
