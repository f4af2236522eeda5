// For the tests that check every code path of the force law.
#pragma once

#include "lanes.h"

#include <bit>
#include <cstdint>
#include <vector>

// The bits of a double, to compare results exactly (NaNs and zeros' signs
// included).
inline std::uint64_t bits(double v) {
    return std::bit_cast<std::uint64_t>(v);
}

// Every path this CPU can run; the path in use is restored at the end of the
// scope.
struct every_path {
    simd_path before = current_simd_path();
    std::vector<simd_path> paths;
    every_path() {
        for (simd_path p :
             {simd_path::scalar, simd_path::baseline, simd_path::avx2, simd_path::avx512})
            if (simd_path_available(p)) paths.push_back(p);
    }
    ~every_path() { use_simd_path(before); }
    every_path(const every_path&) = delete;
    every_path& operator=(const every_path&) = delete;
};
