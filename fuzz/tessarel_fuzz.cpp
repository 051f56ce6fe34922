// Drives Tessarel with whatever the bytes say: the sample rate, parameter
// writes of any float bits (NaN and infinities included), program changes,
// block sizes and input samples of any float bits. Whatever comes in, every
// output sample must be finite and within the plugin's bound of +-45, and the
// display cells must hold display values.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "plugins/harmonizer/tessarel.h"

namespace {

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return position_ >= size_; }
    std::uint8_t byte() { return empty() ? 0 : data_[position_++]; }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
    float anyFloat() {
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(byte()) << (8 * i);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

std::intptr_t host(mpc::AEffect*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
    return opcode == mpc::audioMasterVersion ? mpc::kVstVersion : 0;
}

const float kRates[] = {0.0f, 1000.0f, 44100.0f, 48000.0f, 192000.0f, std::numeric_limits<float>::infinity()};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes bytes(data, size);
    mpc::AEffect* effect = mpc::createEffect(&host, []() -> mpc::Plugin* { return new tessarel::Tessarel(); });
    auto* plugin = static_cast<mpc::Plugin*>(effect->object);
    effect->dispatcher(effect, mpc::effSetSampleRate, 0, 0, nullptr, kRates[bytes.byte() % 6]);
    effect->dispatcher(effect, mpc::effMainsChanged, 0, 1, nullptr, 0.0f);

    std::vector<float> in[2], out[2];
    // A bounded amount of audio per input keeps the runs quick.
    std::int32_t budget = 4096;
    while (!bytes.empty() && budget > 0) {
        const std::uint8_t op = bytes.byte();
        switch (op % 8) {
            case 0:
            case 1:
                effect->setParameter(effect, bytes.byte() % tessarel::ParamCount, bytes.anyFloat());
                break;
            case 2:
                effect->dispatcher(effect, mpc::effSetProgram, 0, bytes.byte() % 9, nullptr, 0.0f);
                break;
            case 3:
                effect->dispatcher(effect, mpc::effSetSampleRate, 0, 0, nullptr, kRates[bytes.byte() % 6]);
                break;
            default: {
                const std::int32_t frames = std::min<std::int32_t>(1 + bytes.word() % 4096, budget);
                for (int c = 0; c < 2; ++c) {
                    in[c].assign(static_cast<std::size_t>(frames), 0.0f);
                    out[c].assign(static_cast<std::size_t>(frames), 0.0f);
                }
                // The block's own samples come from the bytes, the rest repeat them.
                const std::size_t given = std::min<std::size_t>(static_cast<std::size_t>(frames), 64);
                for (std::size_t i = 0; i < given && !bytes.empty(); ++i) {
                    in[0][i] = bytes.anyFloat();
                    in[1][i] = bytes.anyFloat();
                }
                for (std::size_t i = given; i < static_cast<std::size_t>(frames); ++i) {
                    in[0][i] = in[0][i % given];
                    in[1][i] = in[1][i % given];
                }
                float* inputs[2] = {in[0].data(), in[1].data()};
                float* outputs[2] = {out[0].data(), out[1].data()};
                effect->processReplacing(effect, inputs, outputs, frames);
                budget -= frames;
                for (int c = 0; c < 2; ++c) {
                    for (float x : out[c]) {
                        if (!std::isfinite(x) || std::fabs(x) > 45.0f) std::abort();
                    }
                }
                for (std::int32_t j = tessarel::ScopeFirst; j < tessarel::ParamCount; ++j) {
                    const float v = plugin->plainValue(j);
                    if (!(v >= 0.0f && v <= 441.0f)) std::abort();
                }
            }
        }
    }
    effect->dispatcher(effect, mpc::effClose, 0, 0, nullptr, 0.0f);
    return 0;
}
