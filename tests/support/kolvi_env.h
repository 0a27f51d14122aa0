#pragma once
// For tests that run kolvi: the user's own settings (KOLVI_ADDR, KOLVI_URL,
// KOLVI_MAP) would change what it prints or where it goes, so they are cleared
// once, before any test of the program runs.

#include <cstdlib>

namespace testing_support {

inline const bool kKolviEnvironmentCleared = [] {
  for (const char* name : {"KOLVI_ADDR", "KOLVI_URL", "KOLVI_MAP"}) ::unsetenv(name);
  return true;
}();

}  // namespace testing_support
