#pragma once
// Which catalogue message a command number's data holds, for printing packets:
// 15234 (the stream type) is known, others are added by "CMD=MESSAGE" pairs given
// on the command line or read from a file.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
}

namespace kolvi_cli {

class Decoders {
 public:
  Decoders();

  // "15234=StreamType" or "CmdWideOpenCamera=ReqOpenCamera"; a later pair for the
  // same number replaces the earlier.
  std::expected<void, std::string> Add(std::string_view pair);
  // One pair a line; blank lines and everything after '#' are ignored.
  std::expected<void, std::string> AddFile(const std::string& path);

  void Set(uint32_t cmd, const google::protobuf::Descriptor* type) { types_[cmd] = type; }
  // The message for the number, or null.
  const google::protobuf::Descriptor* Find(uint32_t cmd) const;

 private:
  std::map<uint32_t, const google::protobuf::Descriptor*> types_;
};

}  // namespace kolvi_cli
