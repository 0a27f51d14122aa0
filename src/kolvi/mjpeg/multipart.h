#pragma once
// The parts of a multipart body (multipart/x-mixed-replace, as an MJPEG stream
// sends it), taken apart as its bytes arrive. All it holds is bounded: a part's
// header lines, its body, and what it skips while looking for a boundary, so
// that no peer can make it keep more than the limits allow. A part's header
// lines are read by Beast's HTTP parser, the same rules as a response's.

#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kolvi/common/error.h"

namespace kolvi::mjpeg {

inline constexpr size_t kDefaultMaxPartSize = size_t{16} * 1024 * 1024;
inline constexpr size_t kDefaultMaxHeaderSize = size_t{16} * 1024;

struct PartLimits {
  size_t maxBody = kDefaultMaxPartSize;
  size_t maxHeader = kDefaultMaxHeaderSize;  // a part's header lines together
};

struct Part {
  std::string contentType;  // empty when the part has none
  std::string body;
};

class MultipartParser {
 public:
  // `boundary` as the Content-Type's parameter gives it, without the leading "--".
  explicit MultipartParser(const std::string& boundary, PartLimits limits = {});

  // Takes the next bytes of the body. A body that breaks the format or the
  // limits fails this call and every later one.
  std::expected<void, Error> Feed(std::string_view bytes);

  // The next complete part, in order.
  std::optional<Part> Next();

  // True once the closing delimiter ("--BOUNDARY--") has been read.
  bool closed() const { return state_ == State::Closed; }
  // Bytes held of a part that is not complete yet.
  size_t unfinished() const;

 private:
  enum class State { SeekDelimiter, AfterDelimiter, Headers, SizedBody, ScannedBody, Closed };

  // One step on the held bytes; false when it needs more of them.
  std::expected<bool, Error> Step();
  std::expected<void, Error> TakeHeaders(std::string_view block);
  std::unexpected<Error> Fail(std::string why);

  std::string delimiter_;  // CRLF "--" boundary
  PartLimits limits_;
  State state_ = State::SeekDelimiter;
  std::string held_;
  size_t pos_ = 0;        // the first byte of held_ not yet consumed
  size_t scanFrom_ = 0;   // where the search for the delimiter goes on
  size_t skipped_ = 0;    // bytes passed over while looking for a delimiter
  size_t remaining_ = 0;  // SizedBody: bytes of the body still to come
  std::string contentType_;
  std::deque<Part> parts_;
  std::optional<Error> failed_;
};

// The boundary parameter of a multipart Content-Type ("multipart/x-mixed-replace;
// boundary=frame"), checked to be one that a delimiter can carry: 1 to 70
// characters of those allowed, not ending in a blank.
std::expected<std::string, Error> BoundaryOf(std::string_view contentType);

// True when the bytes are a whole JPEG: the start marker FF D8 first and the end
// marker FF D9 last.
bool IsCompleteJpeg(std::string_view bytes);

}  // namespace kolvi::mjpeg
