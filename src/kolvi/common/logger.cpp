/*
 * Builds the complete line in memory, then hands it to WriteAll in one piece.
 */
#include "kolvi/common/logger.h"

#include <ctime>
#include <string>

#include "kolvi/common/write_all.h"

namespace kolvi::log {

void Line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills this call's own struct, so threads logging together share no buffer.
  localtime_r(&now, &local);
  char prefix[32];
  size_t len = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(len + text.size() + 1);
  line.append(prefix, len);
  line.append(text);
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

}  // namespace kolvi::log
