#pragma once
// Recording from the page: the same file `kolvi record` writes (its
// RecordingFile), started and stopped on request. The file's name is the
// server's own choice, in the directory given on the command line, so nothing
// the page sends names a path.

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "kolvi/common/error.h"
#include "kolvi/proto/kolvi.pb.h"
#include "recording_file.h"

namespace kolvi_cli::ui {

class UiRecorder {
 public:
  UiRecorder(std::string directory, std::string address)
      : directory_(std::move(directory)), address_(std::move(address)) {}

  std::expected<void, kolvi::Error> Start();
  void Stop();
  bool recording() const {
    std::lock_guard lock(mu_);
    return file_.has_value();
  }
  // Records one packet (its envelope, encoded), while a recording runs.
  void Record(const WsPacket& packet, bool fromTelescope, const kolvi::api::MessageMap& decoders);

  // {"recording":bool,"file":NAME,"messages":N,"error":..}
  std::string StatusJson() const;
  // The path of the last recording, running or ended; empty when none.
  std::string LastPath() const;

 private:
  mutable std::mutex mu_;
  const std::string directory_;
  const std::string address_;
  std::optional<kolvi::record::RecordingFile> file_;
  std::string lastPath_;
  uint64_t lastMessages_ = 0;
  std::string error_;
};

}  // namespace kolvi_cli::ui
