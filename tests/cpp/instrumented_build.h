// Whether this test binary is built without optimisation or with a
// sanitizer, where work that takes seconds in a Release build takes minutes:
// the tests of such work run in Release builds only.
#pragma once

inline bool instrumented_build() {
#if !defined(NDEBUG) || defined(KESSOR_SANITIZED)
  return true;
#else
  return false;
#endif
}
