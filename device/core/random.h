// Random bytes for session ids, the pairing PIN and temporary file names.
#pragma once

#include <cstddef>
#include <string>

namespace vorn {

// From /dev/urandom; what it cannot give comes from the platform's random device.
void randomBytes(void* buffer, std::size_t length);
// 2n lower-case hex digits from n random bytes.
std::string randomHex(std::size_t bytes);
// n decimal digits, each a random byte mod 10.
std::string randomDigits(std::size_t count);

}  // namespace vorn
