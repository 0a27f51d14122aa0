/*
 * Writes the packets handed to it into one recording file at a time. Start creates the file,
 * Record appends to it, and Stop or a failed write closes it. An engaged file_ is what recording
 * means here; the path, count and error outlive it, so StatusJson can still describe the last
 * recording.
 */
#include "ui_recorder.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <ctime>

#include "packet_output.h"

namespace kolvi_cli::ui {

std::expected<void, kolvi::Error> UiRecorder::Start() {
  std::lock_guard lock(mu_);
  // Starting while a recording runs succeeds and leaves that recording as it is.
  if (file_) return {};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // A second recording within the same second gets a number: -2, -3, ... The
  // creation refuses a name that is taken (O_EXCL); one that is there is passed over.
  std::string path;
  std::optional<std::expected<kolvi::record::RecordingFile, kolvi::Error>> file;
  for (int n = 1; n <= 100; ++n) {
    path = fmt::format("{}/kolvi-ui-{}{}.jsonl", directory_, stamp,
                       n == 1 ? std::string() : fmt::format("-{}", n));
    file.emplace(kolvi::record::RecordingFile::Create(path, false));
    struct stat taken{};
    // Another number is tried only if the name exists; any other failure ends the loop with its
    // error. lstat also sees a dangling symbolic link, which O_EXCL refuses too.
    if (*file || ::lstat(path.c_str(), &taken) != 0) break;
  }
  if (!*file) {
    error_ = (*file).error().message();
    return std::unexpected((*file).error());
  }
  if (auto ok = (*file)->WriteHeader(address_, "client", ""); !ok) {
    error_ = ok.error().message();
    return std::unexpected(ok.error());
  }
  // Set only after the header is written, so a failed start leaves the recorder stopped and
  // lastPath_ on the earlier recording.
  file_.emplace(std::move(**file));
  lastPath_ = path;
  lastMessages_ = 0;
  error_.clear();
  return {};
}

void UiRecorder::Stop() {
  std::lock_guard lock(mu_);
  if (file_) lastMessages_ = file_->messages();
  file_.reset();
}

void UiRecorder::Record(const WsPacket& packet, bool fromTelescope,
                        const kolvi::api::MessageMap& decoders) {
  std::lock_guard lock(mu_);
  // Checked under the lock because a Stop may come between the caller's recording() test and this
  // call.
  if (!file_) return;
  auto ok = file_->WriteMessage(
      packet.SerializeAsString(), false,
      fromTelescope ? kolvi::recording::Direction::In : kolvi::recording::Direction::Out, decoders,
      kolvi::proto::Secrets::Masked);
  if (!ok) {
    error_ = ok.error().message();
    file_.reset();
  } else {
    lastMessages_ = file_->messages();
  }
}

std::string UiRecorder::StatusJson() const {
  std::lock_guard lock(mu_);
  // Before the first recording rfind gives npos, and npos + 1 wraps to 0, so the name is empty.
  std::string name = lastPath_.substr(lastPath_.rfind('/') + 1);
  return fmt::format("{{\"recording\":{},\"file\":{},\"messages\":{},\"error\":{}}}",
                     file_ ? "true" : "false", JsonString(name), lastMessages_, JsonString(error_));
}

std::string UiRecorder::LastPath() const {
  std::lock_guard lock(mu_);
  return lastPath_;
}

}  // namespace kolvi_cli::ui
