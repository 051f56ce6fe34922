// A fixed pseudo-random sequence (xorshift64) for generated bench data: the
// same files on every run and every machine, so runs compare.
#pragma once

#include <cstdint>

namespace bench {

class XorShift {
public:
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }

private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace bench
