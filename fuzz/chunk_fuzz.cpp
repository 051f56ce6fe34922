// Feeds arbitrary bytes to the state chunk reader through the host entry, as
// a damaged project file would, then checks that what the plugin saves after
// reading them reads back to the same values.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugins/framework/tests/test_synth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mpc::AEffect* effect = testSynthMain(nullptr);
    // A private copy, so reading past the input's end is caught.
    std::vector<std::uint8_t> bytes(data, data + size);
    effect->dispatcher(effect, mpc::effSetChunk, 0, static_cast<std::intptr_t>(size),
                       size == 0 ? nullptr : bytes.data(), 0.0f);

    auto* plugin = static_cast<mpc::Plugin*>(effect->object);
    std::vector<float> before;
    for (std::int32_t i = 0; i < plugin->parameterCount(); ++i) {
        const float v = plugin->normalizedValue(i);
        if (!std::isfinite(v) || v < 0.0f || v > 1.0f) std::abort();
        before.push_back(v);
    }
    void* saved = nullptr;
    const std::intptr_t length = effect->dispatcher(effect, mpc::effGetChunk, 0, 0, &saved, 0.0f);
    std::vector<std::uint8_t> copy(static_cast<const std::uint8_t*>(saved),
                                   static_cast<const std::uint8_t*>(saved) + length);
    effect->dispatcher(effect, mpc::effClose, 0, 0, nullptr, 0.0f);

    effect = testSynthMain(nullptr);
    plugin = static_cast<mpc::Plugin*>(effect->object);
    if (effect->dispatcher(effect, mpc::effSetChunk, 0, length, copy.data(), 0.0f) != 1) std::abort();
    for (std::int32_t i = 0; i < plugin->parameterCount(); ++i) {
        if (plugin->normalizedValue(i) != before[static_cast<std::size_t>(i)]) std::abort();
    }
    effect->dispatcher(effect, mpc::effClose, 0, 0, nullptr, 0.0f);
    return 0;
}
