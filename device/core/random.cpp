#include "device/core/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "device/core/text.h"

namespace vorn {

void randomBytes(void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        while (got < length) {
            const ssize_t n = ::read(fd, out + got, length - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    if (got < length) {
        std::random_device device("/dev/urandom");
        for (; got < length; ++got) out[got] = static_cast<unsigned char>(device() & 0xFF);
    }
}

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    randomBytes(raw.data(), bytes);
    return toHex(raw.data(), bytes);
}

std::string randomDigits(std::size_t count) {
    std::string out(count, '0');
    randomBytes(out.data(), count);
    for (char& c : out) c = static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
    return out;
}

}  // namespace vorn
