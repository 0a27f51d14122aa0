#include "output.h"

#include <unistd.h>

#include "common/write_all.h"

namespace camprobe {

void Print(std::string_view text) { kolvi::WriteAll(STDOUT_FILENO, text); }

}  // namespace camprobe
