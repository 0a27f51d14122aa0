// The MJPEG stream's multipart body taken apart as it arrives: the same parts
// however the bytes are cut, and bounded, clear failures for what no stream holds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolvi/mjpeg/multipart.h"
#include "mjpeg_part.h"
#include "test_pattern.h"

namespace {

using kolvi::mjpeg::BoundaryOf;
using kolvi::mjpeg::IsCompleteJpeg;
using kolvi::mjpeg::MultipartParser;
using kolvi::mjpeg::Part;
using kolvi::mjpeg::PartLimits;

// Feeds `body` in pieces of `step` bytes and collects the parts; the error, if any.
std::string Parse(MultipartParser& parser, const std::string& body, size_t step,
                  std::vector<Part>& parts) {
  for (size_t at = 0; at < body.size(); at += step) {
    auto fed = parser.Feed(std::string_view(body).substr(at, step));
    while (auto part = parser.Next()) parts.push_back(std::move(*part));
    if (!fed) return fed.error().message();
  }
  return "";
}

TEST(MjpegMultipart, PartsAreTheSameHoweverTheBytesAreCut) {
  const std::vector<std::string> frames = sim::MakeTestPattern(64, 48, 2);
  // The simulator's parts (with Content-Length), then parts that end at the next
  // boundary only: one with padding after its boundary, one with no header at
  // all, one with blank lines after its JPEG; then the closing boundary and an
  // epilogue that is not read.
  std::string body = "preamble, ignored\r\n" + sim::MjpegPart(frames[0]) +
                     sim::MjpegPart(frames[1]) + "--frame \t\r\nContent-Type: image/jpeg\r\n\r\n" +
                     frames[0] + "\r\n--frame\r\n\r\nno headers\r\n--frame\r\nX-A: 1\r\n\r\n" +
                     frames[1] + "\r\n\r\n\r\n--frame--\r\nepilogue --frame\r\n";
  const std::vector<std::string> want = {frames[0], frames[1], frames[0], "no headers",
                                         frames[1] + "\r\n\r\n"};
  for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, body.size()}) {
    MultipartParser parser("frame");
    std::vector<Part> parts;
    EXPECT_EQ(Parse(parser, body, step, parts), "") << step;
    ASSERT_EQ(parts.size(), want.size()) << step;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(parts[i].body, want[i]) << step << " " << i;
    EXPECT_EQ(parts[0].contentType, "image/jpeg");
    EXPECT_EQ(parts[3].contentType, "");
    EXPECT_TRUE(parser.closed()) << step;
    EXPECT_EQ(parser.unfinished(), 0u);
  }
}

TEST(MjpegMultipart, WhatNoStreamHoldsFailsWithinTheLimits) {
  const PartLimits limits{.maxBody = 1000, .maxHeader = 100};
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"--b\r\nContent-Length: 1001\r\n\r\n", "a part of 1001 bytes, more than the limit of 1000"},
      {"--b\r\n\r\n" + std::string(2000, 'x'), "a part larger than 1000 bytes"},
      {"--b\r\nX-Long: " + std::string(200, 'h'), "part headers longer than 100 bytes"},
      {"--b\r\nX-Long: " + std::string(200, 'h') + "\r\n\r\n",
       "part headers longer than 100 bytes"},
      {"--b junk\r\n", "junk after a boundary on its line"},
      {"--b" + std::string(200, ' '), "no line end after a boundary"},
      {std::string(5000, 'j'), "no boundary within 1000 bytes"},
      {"--b\r\nContent-Length: 12x\r\n\r\n", "bad part headers: bad Content-Length"},
      {"--b\r\nno colon here\r\n\r\n", "bad part headers: bad field"},
      {"--b\r\nContent-Length: 2\r\n\r\nab" + std::string(2000, 'j'),
       "no boundary within 1000 bytes"},
  };
  for (const Case& c : cases) {
    MultipartParser parser("b", limits);
    std::vector<Part> parts;
    EXPECT_EQ(Parse(parser, c.body, 13, parts), c.error) << c.body.substr(0, 40);
    // A failed parser stays failed.
    auto again = parser.Feed("\r\n--b\r\n\r\nx\r\n--b--");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), c.error);
  }
}

TEST(MjpegMultipart, HoldsNoMoreThanAPartAndARead) {
  // A peer that never ends its part: what is held stays near the limit, however
  // much it sends, until the part is refused.
  MultipartParser parser("b", {.maxBody = 4096, .maxHeader = 100});
  ASSERT_TRUE(parser.Feed("--b\r\n\r\n"));
  std::string piece(512, 'x');
  size_t most = 0;
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    failed = !parser.Feed(piece);
    most = std::max(most, parser.unfinished());
  }
  EXPECT_TRUE(failed);
  EXPECT_LE(most, 4096u + 512u);
}

TEST(MjpegMultipart, BoundaryComesFromTheContentType) {
  struct Case {
    std::string contentType;
    std::string boundary;  // empty: refused, and the error contains `error`
    std::string error;
  };
  const Case cases[] = {
      {"multipart/x-mixed-replace; boundary=frame", "frame", ""},
      {"Multipart/X-Mixed-Replace;Boundary=\"a b:c\"", "a b:c", ""},
      {"multipart/x-mixed-replace; charset=x; boundary=--myboundary", "--myboundary", ""},
      {"image/jpeg", "", "is not multipart"},
      {"multipart/x-mixed-replace", "", "has no boundary"},
      {"multipart/x-mixed-replace; boundary=", "", "bad multipart boundary \"\""},
      {"multipart/x-mixed-replace; boundary=\"\"", "", "bad multipart boundary"},
      {"multipart/x-mixed-replace; boundary=\"ends in a blank \"", "", "bad multipart boundary"},
      {"multipart/x-mixed-replace; boundary=" + std::string(71, 'a'), "", "bad multipart boundary"},
      {"multipart/x-mixed-replace; boundary=\"a\\\"b\"", "", "bad multipart boundary"},
  };
  for (const Case& c : cases) {
    auto boundary = BoundaryOf(c.contentType);
    if (c.boundary.empty()) {
      ASSERT_FALSE(boundary) << c.contentType;
      EXPECT_NE(boundary.error().message().find(c.error), std::string::npos)
          << boundary.error().message();
    } else {
      ASSERT_TRUE(boundary) << c.contentType << ": " << boundary.error().message();
      EXPECT_EQ(*boundary, c.boundary);
    }
  }
  EXPECT_TRUE(IsCompleteJpeg(sim::MakeSnapshot()));
  EXPECT_FALSE(IsCompleteJpeg(sim::MakeSnapshot().substr(1)));
  EXPECT_FALSE(IsCompleteJpeg("\xFF\xD9"));
}

TEST(TestPattern, NoTwoFramesOfAStreamAreAlike) {
  // The moving block comes back every eight frames; the frame's number does not.
  EXPECT_NE(sim::MakeFrame(320, 240, 0), sim::MakeFrame(320, 240, 8));
  EXPECT_NE(sim::MakeFrame(320, 240, 1), sim::MakeFrame(320, 240, 2));
  EXPECT_EQ(sim::MakeTestPattern(320, 240, 3)[2], sim::MakeFrame(320, 240, 2));
}

}  // namespace
