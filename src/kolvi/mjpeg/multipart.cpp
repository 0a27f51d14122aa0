#include "kolvi/mjpeg/multipart.h"

#include <fmt/core.h>

#include <algorithm>

#include "kolvi/common/asio.h"

namespace kolvi::mjpeg {

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool IEquals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 2046's bchars: what a boundary may be made of.
bool IsBoundaryChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

MultipartParser::MultipartParser(const std::string& boundary, PartLimits limits)
    : delimiter_("\r\n--" + boundary), limits_(limits), held_(kCrlf) {
  // The CRLF held at the start lets a body that begins with its first boundary
  // line, as bodies do, match the delimiter like every later one.
}

std::unexpected<Error> MultipartParser::Fail(std::string why) {
  failed_ = Error(std::move(why));
  return std::unexpected(*failed_);
}

size_t MultipartParser::unfinished() const {
  bool inPart =
      state_ == State::Headers || state_ == State::SizedBody || state_ == State::ScannedBody;
  return inPart ? held_.size() - pos_ : 0;
}

std::expected<void, Error> MultipartParser::Feed(std::string_view bytes) {
  if (failed_) return std::unexpected(*failed_);
  if (state_ == State::Closed) return {};  // the epilogue is not kept
  held_.append(bytes);
  while (true) {
    auto more = Step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  // What was consumed goes once it is at least half of what is held, so that
  // every byte is moved a bounded number of times.
  if (pos_ > 0 && pos_ * 2 >= held_.size()) {
    held_.erase(0, pos_);
    scanFrom_ = scanFrom_ > pos_ ? scanFrom_ - pos_ : 0;
    pos_ = 0;
  }
  return {};
}

std::expected<bool, Error> MultipartParser::Step() {
  size_t avail = held_.size() - pos_;
  switch (state_) {
    case State::SeekDelimiter: {
      size_t at = held_.find(delimiter_, std::max(pos_, scanFrom_));
      if (at == std::string::npos) {
        // Only the bytes that could start a delimiter are kept.
        size_t keep = std::min(avail, delimiter_.size() - 1);
        skipped_ += avail - keep;
        pos_ = held_.size() - keep;
        scanFrom_ = pos_;
        if (skipped_ > limits_.maxBody) {
          return Fail(fmt::format("no boundary within {} bytes", limits_.maxBody));
        }
        return false;
      }
      skipped_ += at - pos_;
      if (skipped_ > limits_.maxBody) {
        return Fail(fmt::format("no boundary within {} bytes", limits_.maxBody));
      }
      skipped_ = 0;
      pos_ = at + delimiter_.size();
      state_ = State::AfterDelimiter;
      return true;
    }
    case State::AfterDelimiter: {
      if (avail < 2) return false;
      if (held_.compare(pos_, 2, "--") == 0) {
        state_ = State::Closed;
        pos_ = held_.size();
        return false;
      }
      // Each limit is checked against the least that the bytes held allow, so
      // that a body fails the same way however its bytes are cut.
      size_t end = held_.find(kCrlf, pos_);
      size_t lineSize = end == std::string::npos ? avail - 1 : end - pos_;
      if (lineSize > limits_.maxHeader) return Fail("no line end after a boundary");
      if (end == std::string::npos) return false;
      // Blanks may follow the boundary on its line (transport padding); nothing else.
      if (!Trim(std::string_view(held_).substr(pos_, end - pos_)).empty()) {
        return Fail("junk after a boundary on its line");
      }
      pos_ = end + kCrlf.size();
      state_ = State::Headers;
      return true;
    }
    case State::Headers: {
      if (avail < 2) return false;
      size_t blockEnd = pos_;  // no header lines: the blank line comes at once
      if (held_.compare(pos_, 2, kCrlf) != 0) {
        size_t end = held_.find("\r\n\r\n", pos_);
        if (end == std::string::npos) {
          // The blank line may start in the last three bytes held at the earliest.
          if (avail - 1 > limits_.maxHeader) {
            return Fail(fmt::format("part headers longer than {} bytes", limits_.maxHeader));
          }
          return false;
        }
        blockEnd = end + kCrlf.size();
      }
      if (blockEnd - pos_ > limits_.maxHeader) {
        return Fail(fmt::format("part headers longer than {} bytes", limits_.maxHeader));
      }
      auto taken = TakeHeaders(std::string_view(held_).substr(pos_, blockEnd - pos_));
      if (!taken) return std::unexpected(taken.error());
      pos_ = blockEnd + kCrlf.size();
      scanFrom_ = pos_;
      return true;
    }
    case State::SizedBody: {
      if (avail < remaining_) return false;
      parts_.push_back({std::move(contentType_), held_.substr(pos_, remaining_)});
      pos_ += remaining_;
      scanFrom_ = pos_;
      state_ = State::SeekDelimiter;
      return true;
    }
    case State::ScannedBody: {
      size_t at = held_.find(delimiter_, std::max(pos_, scanFrom_));
      size_t bodySize = at == std::string::npos ? 0 : at - pos_;
      if (at == std::string::npos) {
        // The last bytes may be the start of the delimiter; those before are body.
        scanFrom_ = std::max(pos_, held_.size() - std::min(held_.size(), delimiter_.size() - 1));
        bodySize = scanFrom_ - pos_;
      }
      if (bodySize > limits_.maxBody) {
        return Fail(fmt::format("a part larger than {} bytes", limits_.maxBody));
      }
      if (at == std::string::npos) return false;
      parts_.push_back({std::move(contentType_), held_.substr(pos_, bodySize)});
      pos_ = at + delimiter_.size();
      state_ = State::AfterDelimiter;
      return true;
    }
    case State::Closed: pos_ = held_.size(); return false;
  }
  return false;
}

std::expected<void, Error> MultipartParser::TakeHeaders(std::string_view block) {
  // The header lines under a status line are a response's header, which Beast
  // reads and checks; skip() says that no body follows it.
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  parser.header_limit(static_cast<std::uint32_t>(limits_.maxHeader + 64));
  std::string text = "HTTP/1.1 200 OK\r\n";
  text.append(block);
  text.append(kCrlf);
  beast::error_code ec;
  parser.put(net::buffer(text), ec);
  if (ec || !parser.is_header_done()) {
    return Fail("bad part headers: " + (ec ? ec.message() : std::string("incomplete")));
  }
  contentType_ = std::string(parser.get()[http::field::content_type]);
  if (auto length = parser.content_length()) {
    if (*length > limits_.maxBody) {
      return Fail(
          fmt::format("a part of {} bytes, more than the limit of {}", *length, limits_.maxBody));
    }
    remaining_ = static_cast<size_t>(*length);
    state_ = State::SizedBody;
  } else {
    state_ = State::ScannedBody;
  }
  return {};
}

std::optional<Part> MultipartParser::Next() {
  if (parts_.empty()) return std::nullopt;
  Part part = std::move(parts_.front());
  parts_.pop_front();
  return part;
}

std::expected<std::string, Error> BoundaryOf(std::string_view contentType) {
  size_t semicolon = contentType.find(';');
  std::string_view media = Trim(contentType.substr(0, semicolon));
  if (media.size() < 10 || !IEquals(media.substr(0, 10), "multipart/")) {
    return std::unexpected(Error(fmt::format("Content-Type {:?} is not multipart", contentType)));
  }
  std::optional<std::string> boundary;
  if (semicolon != std::string_view::npos) {
    std::string_view params = contentType.substr(semicolon);
    for (const auto& [name, value] : http::param_list({params.data(), params.size()})) {
      if (IEquals({name.data(), name.size()}, "boundary")) {
        boundary = std::string(value.data(), value.size());
      }
    }
  }
  if (!boundary) {
    return std::unexpected(Error(fmt::format("Content-Type {:?} has no boundary", contentType)));
  }
  bool ok = !boundary->empty() && boundary->size() <= 70 && boundary->back() != ' ' &&
            std::ranges::all_of(*boundary, IsBoundaryChar);
  if (!ok) return std::unexpected(Error(fmt::format("bad multipart boundary {:?}", *boundary)));
  return *boundary;
}

bool IsCompleteJpeg(std::string_view bytes) {
  return bytes.size() >= 4 && bytes.starts_with("\xFF\xD8") && bytes.ends_with("\xFF\xD9");
}

}  // namespace kolvi::mjpeg
