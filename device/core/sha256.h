// SHA-256, streaming and one-shot. Request bodies are hashed piece by piece
// as they arrive, so the state is a small plain value the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

struct Sha256 {
    std::uint32_t chain[8];    // chaining value
    std::uint8_t buffer[64];   // bytes of an incomplete block
    std::uint64_t buffered;    // bytes waiting in buffer, 0..63 between calls
    std::uint64_t total;       // all message bytes fed so far

    void init();
    // One 64-byte block into the chaining value.
    void compress(const std::uint8_t* block);
    void update(const void* bytes, std::size_t length);
    // 64 lower-case hex digits; the state is spent afterwards.
    std::string final();
    // The same digest as 32 raw bytes; the state is spent afterwards.
    void finalBytes(std::uint8_t out[32]);
};

std::string sha256Hex(std::string_view text);
// False, and out untouched, when the file cannot be opened or a read fails.
bool sha256File(const std::string& path, std::string& out);

}  // namespace vorn
