// The fuzz targets' assertion: a broken invariant aborts, which libFuzzer
// reports as a crash with the input that caused it, in any build type.
#pragma once

#include <cstdlib>

namespace fuzz {

inline void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace fuzz
