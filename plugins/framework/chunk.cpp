// The MPCP state chunk: parameter values stored under their ids, then the
// plugin's own extra bytes. Values are matched by id, so a chunk written
// before parameters were added or reordered still restores what it names.
#include <cmath>
#include <cstring>

#include "plugins/framework/plugin.h"

namespace mpc {
namespace {

constexpr std::uint32_t kChunkVersion = 2;

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putF32(std::vector<std::uint8_t>& out, float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    putU32(out, v);
}

std::uint32_t getU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

float getF32(const std::uint8_t* p) {
    const std::uint32_t v = getU32(p);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

}  // namespace

const std::vector<std::uint8_t>& Plugin::saveChunk() {
    chunkBuffer.clear();
    for (char c : {'M', 'P', 'C', 'P'}) chunkBuffer.push_back(static_cast<std::uint8_t>(c));
    putU32(chunkBuffer, kChunkVersion);
    putU32(chunkBuffer, static_cast<std::uint32_t>(params.size()));
    for (std::size_t i = 0; i < params.size(); ++i) {
        const std::string& id = params[i].id;
        const std::size_t length = id.size() < 255 ? id.size() : 255;
        chunkBuffer.push_back(static_cast<std::uint8_t>(length));
        chunkBuffer.insert(chunkBuffer.end(), id.begin(), id.begin() + static_cast<std::ptrdiff_t>(length));
        const float normalized = cells[i]->load(std::memory_order_relaxed);
        putF32(chunkBuffer, params[i].toPlain(normalized));
        putF32(chunkBuffer, normalized);
    }
    std::vector<std::uint8_t> extra;
    saveExtraState(extra);
    putU32(chunkBuffer, static_cast<std::uint32_t>(extra.size()));
    chunkBuffer.insert(chunkBuffer.end(), extra.begin(), extra.end());
    return chunkBuffer;
}

std::int32_t Plugin::loadChunk(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (bytes == nullptr || size < 12 || std::memcmp(bytes, "MPCP", 4) != 0) return 0;
    const std::uint32_t chunkVersion = getU32(bytes + 4);
    const std::uint32_t count = getU32(bytes + 8);
    const std::size_t valueBytes = chunkVersion >= 2 ? 8 : 4;
    std::size_t position = 12;

    for (std::uint32_t e = 0; e < count; ++e) {
        if (position >= size) return 0;
        const std::size_t length = bytes[position];
        // Sizes are compared by what remains, so nothing can overflow.
        if (size - position < 1 + length + valueBytes) return 0;
        const char* id = reinterpret_cast<const char*>(bytes + position + 1);
        const float plain = getF32(bytes + position + 1 + length);
        const float stored = chunkVersion >= 2 ? getF32(bytes + position + 1 + length + 4) : -1.0f;
        position += 1 + length + valueBytes;

        std::int32_t index = -1;
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (params[i].id.size() == length && std::memcmp(params[i].id.data(), id, length) == 0) {
                index = static_cast<std::int32_t>(i);
                break;
            }
        }
        if (index < 0) continue;
        const ParamDesc& desc = params[static_cast<std::size_t>(index)];

        // A stored normalized value that still maps to the stored plain value
        // is taken as is (no precision lost); one that no longer does (the
        // range or curve changed) gives way to the plain value.
        float value;
        if (stored >= 0.0f && stored <= 1.0f &&
            std::fabs(desc.toPlain(stored) - plain) <= (std::fabs(plain) + 1.0f) * 0.0001f) {
            value = stored;
        } else if (std::isfinite(plain)) {
            value = desc.toNormalized(plain);
        } else {
            continue;  // a damaged value leaves the parameter as it was
        }
        storeCell(index, value);
    }

    if (size - position >= 4) {
        const std::uint32_t extra = getU32(bytes + position);
        position += 4;
        if (extra != 0 && size - position >= extra) loadExtraState(bytes + position, extra);
    }
    stateChanged.store(true, std::memory_order_release);
    return 1;
}

}  // namespace mpc
