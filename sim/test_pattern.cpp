#include "test_pattern.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
// libjpeg's header needs size_t and FILE declared first.
#include <jpeglib.h>

namespace sim {

namespace {

std::string Compress(const std::vector<unsigned char>& rgb, int width, int height) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&cinfo, &out, &outSize);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 80, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(&rgb[size_t{cinfo.next_scanline} * width * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string jpeg(reinterpret_cast<const char*>(out), outSize);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return jpeg;
}

// Digits 0 to 9 in a 3 x 5 font, one row of three bits per line, the top row first.
constexpr uint16_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

// The number in white blocks on a black field at the top left, each font pixel a
// square of `scale` pixels; digits that do not fit are cut off at the right edge.
void DrawNumber(std::vector<unsigned char>& rgb, int width, int height, uint64_t number) {
  std::string text = std::to_string(number);
  int scale = std::max(1, height / 48);
  int cell = 4 * scale;  // a digit and the gap after it
  int fieldW = std::min(width, scale + static_cast<int>(text.size()) * cell);
  int fieldH = std::min(height, 7 * scale);
  for (int y = 0; y < fieldH; ++y) {
    for (int x = 0; x < fieldW; ++x) {
      int fx = x - scale, fy = y - scale;  // inside the field's margin
      bool on = false;
      if (fx >= 0 && fy >= 0 && fy < 5 * scale) {
        size_t digit = static_cast<size_t>(fx / cell);
        int col = fx % cell / scale, row = fy / scale;
        on = digit < text.size() && col < 3 &&
             (kDigits[text[digit] - '0'][row] >> (2 - col) & 1) != 0;
      }
      unsigned char* px = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      px[0] = px[1] = px[2] = on ? 255 : 0;
    }
  }
}

}  // namespace

std::string MakeFrame(int width, int height, uint64_t index) {
  static constexpr unsigned char kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255},
                                                {0, 255, 0},     {255, 0, 255}, {255, 0, 0},
                                                {0, 0, 255},     {0, 0, 0}};
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  int blockX = (width - width / 8) * static_cast<int>(index % 8) / 7;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* px = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      const unsigned char* bar = kBars[x * 8 / width];
      bool block = y > height * 3 / 4 && x >= blockX && x < blockX + width / 8;
      for (int c = 0; c < 3; ++c) px[c] = block ? static_cast<unsigned char>(128) : bar[c];
    }
  }
  DrawNumber(rgb, width, height, index);
  return Compress(rgb, width, height);
}

std::vector<std::string> MakeTestPattern(int width, int height, int count) {
  std::vector<std::string> frames;
  frames.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int f = 0; f < count; ++f) frames.push_back(MakeFrame(width, height, f));
  return frames;
}

}  // namespace sim
