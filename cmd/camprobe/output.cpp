/*
 * Hands text straight to the output descriptor, bypassing the stdio buffers.
 */
#include "output.h"

#include <unistd.h>

#include "kolvi/common/write_all.h"

namespace camprobe {

void Print(std::string_view text) { kolvi::WriteAll(STDOUT_FILENO, text); }

}  // namespace camprobe
