/*
 * Gives callers KOLVI_VERSION as a C string through one function.
 */
#include "kolvi/version.h"

namespace kolvi {

const char* Version() { return KOLVI_VERSION; }

}  // namespace kolvi
