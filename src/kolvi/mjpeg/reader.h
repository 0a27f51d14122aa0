#pragma once
// An MJPEG stream read frame by frame: one GET of an http:// URL whose answer is
// a multipart body (multipart/x-mixed-replace, the boundary from its
// Content-Type), and then each of its parts as a complete JPEG, one at a time.
//
// Every wait is bounded: connecting (name lookup, TCP, the request and the
// response's header) by connectTimeout, the TCP connect alone also by
// dialTimeout, each frame by frameTimeout from the call that asks for it to its
// last byte. A response header, a part's header lines and a part are bounded in
// size, so the memory a peer can make it hold is too.
//
// Threads: one thread calls Open and NextFrame; Cancel may be called from any
// thread at any time, and ends the wait of either at once.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kolvi/common/error.h"
#include "kolvi/mjpeg/multipart.h"

namespace kolvi::mjpeg {

inline constexpr size_t kDefaultMaxFrameSize = kDefaultMaxPartSize;

struct ReaderOptions {
  std::chrono::milliseconds connectTimeout{10000};
  // When not 0, the TCP connect alone gives up after this (within
  // connectTimeout): a short try, so that the next one sends a fresh SYN rather
  // than wait on a backed-off retransmission.
  std::chrono::milliseconds dialTimeout{0};
  std::chrono::milliseconds frameTimeout{10000};
  size_t maxFrameSize = kDefaultMaxFrameSize;
  size_t maxHeaderSize = kDefaultMaxHeaderSize;  // the response's header; a part's
};

class Reader {
 public:
  explicit Reader(ReaderOptions options = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Connects, sends the GET and reads the response's header: anything but a 200
  // with a multipart Content-Type and a boundary is an error. Errors read
  // "GET URL: CAUSE".
  std::expected<void, Error> Open(std::string_view url);

  // The stream's next part, checked to be a complete JPEG (FF D8 first, FF D9
  // last; line ends after the JPEG are dropped). A part that is not is an error,
  // and so is the end of the stream (kind Closed), of the time (Timeout), or a
  // body that breaks the multipart format or the size limits.
  std::expected<std::string, Error> NextFrame();

  // Ends the wait of Open or NextFrame, and fails every later call, with an
  // error of kind Closed that reads "cancelled".
  void Cancel();

  // The number of the last part NextFrame returned or refused, from 1.
  uint64_t parts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolvi::mjpeg
