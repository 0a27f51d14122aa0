// The probe's handling of its one body read, and the safe write of the saved bytes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "first_read.h"
#include "jpeg_file.h"

namespace {

namespace fs = std::filesystem;
using camprobe::ExamineFirstRead;
using camprobe::FindJpegMarker;

std::string Bytes(std::initializer_list<unsigned> bytes) {
  std::string s;
  for (unsigned b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Binary mode keeps the bytes as stored. A file that can't be opened reads as an empty string, so
// compare with non-empty contents to prove that it exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test a fresh directory, with the output path inside it but not yet created, so a test
// can first put a link or a directory there.
class FirstRead : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/camprobe-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    out_ = (dir_ / "mjpeg_test.jpg").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Examine(const std::string& bytes) {
    std::string printed;
    // Joins whatever pieces are printed, so the tests compare the whole text and not how it was
    // split into calls.
    ExamineFirstRead(bytes, out_, [&](std::string_view s) { printed += s; });
    return printed;
  }

  fs::path dir_;
  std::string out_;
};

TEST(FindJpegMarker, ExaminesEveryPositionIncludingTheLast) {
  struct Case {
    std::string bytes;
    std::optional<size_t> offset;
  };
  // The marker is the three bytes FF D8 FF, so two bytes can't match. FF D8 FE FF D8 FF gives 3: a
  // near match doesn't end the search. FF FF D8 FF gives 1: the second FF must still be tried as a
  // start.
  const Case cases[] = {
      {"", std::nullopt},
      {Bytes({0xFF, 0xD8}), std::nullopt},
      {Bytes({0xFF, 0xD8, 0xFF}), 0},
      {Bytes({0xFF, 0xD8, 0xFF, 0xE0}), 0},
      {Bytes({0x00, 0xFF, 0xD8, 0xFF, 0xE0}), 1},
      {Bytes({0x00, 0x00, 0xFF, 0xD8, 0xFF}), 2},
      {Bytes({0xFF, 0xD8, 0xFE, 0xFF, 0xD8, 0xFF}), 3},
      {Bytes({0xFF, 0xFF, 0xD8, 0xFF}), 1},
      {Bytes({0xD8, 0xFF, 0xD8}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindJpegMarker(c.bytes), c.offset) << testing::PrintToString(c.bytes);
  }
}

TEST_F(FirstRead, MarkerFoundSavesTheBytesFromItWithMode0644) {
  std::string printed = Examine(Bytes({0x00, 0xFF, 0xD8, 0xFF, 0xE0}));
  EXPECT_EQ(printed,
            "  Read 5 bytes\n  \u2705 JPEG marker found at offset 1!\n"
            "  Saved partial JPEG to " +
                out_ + "\n");
  // The 00 before the marker is dropped: five bytes read, four saved.
  EXPECT_EQ(ReadFile(out_), Bytes({0xFF, 0xD8, 0xFF, 0xE0}));
  struct stat st{};
  ASSERT_EQ(::stat(out_.c_str(), &st), 0);
  // The mask 07777 strips the file type and keeps the permission and special bits, so the mode
  // must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FirstRead, NoMarkerShowsAtMost100BytesInHex) {
  EXPECT_EQ(Examine(""), "  Read 0 bytes\n  No JPEG marker. Hex: \n");
  EXPECT_EQ(Examine(Bytes({0xFF, 0xD8})), "  Read 2 bytes\n  No JPEG marker. Hex: ffd8\n");
  std::string hex;
  for (int i = 0; i < 100; ++i) hex += "5a";
  // Of 8192 bytes only the first 100 are shown, as 200 hex digits.
  EXPECT_EQ(Examine(std::string(8192, '\x5a')),
            "  Read 8192 bytes\n  No JPEG marker. Hex: " + hex + "\n");
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(FirstRead, ExistingFileIsReplacedAndALinkIsNeverFollowed) {
  fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, out_);
  Examine(Bytes({0xFF, 0xD8, 0xFF, 0x01}));
  // Writing through the link would have changed the victim. The link itself must be replaced by a
  // regular file.
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(out_));
  EXPECT_EQ(ReadFile(out_), Bytes({0xFF, 0xD8, 0xFF, 0x01}));

  Examine(Bytes({0xFF, 0xD8, 0xFF}));  // truncates what was there
  EXPECT_EQ(ReadFile(out_), Bytes({0xFF, 0xD8, 0xFF}));
}

TEST_F(FirstRead, AFailedSaveIsReportedInPlaceOfTheSavedLine) {
  // A directory at the output path makes the save fail whatever the user's permissions, so the
  // test also holds for root.
  fs::create_directory(out_);
  std::string printed = Examine(Bytes({0xFF, 0xD8, 0xFF}));
  EXPECT_EQ(printed,
            "  Read 3 bytes\n  \u2705 JPEG marker found at offset 0!\n"
            "  Could not save JPEG to " +
                out_ + ": Is a directory\n");
  EXPECT_TRUE(fs::is_directory(out_));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
