#include "test_pattern.h"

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

}  // namespace

std::vector<std::string> MakeTestPattern(int width, int height, int count) {
  static constexpr unsigned char kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255},
                                                {0, 255, 0},     {255, 0, 255}, {255, 0, 0},
                                                {0, 0, 255},     {0, 0, 0}};
  std::vector<std::string> frames;
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  for (int f = 0; f < count; ++f) {
    int blockX = (width - width / 8) * f / (count > 1 ? count - 1 : 1);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        unsigned char* px = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        const unsigned char* bar = kBars[x * 8 / width];
        bool block = y > height * 3 / 4 && x >= blockX && x < blockX + width / 8;
        for (int c = 0; c < 3; ++c) px[c] = block ? static_cast<unsigned char>(128) : bar[c];
      }
    }
    frames.push_back(Compress(rgb, width, height));
  }
  return frames;
}

}  // namespace sim
