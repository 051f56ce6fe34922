// Drives Grizzet through its host entry with bytes as a hostile host would
// send them: samples of any bit pattern, parameter writes of any value
// (non-numbers included), program changes, sample rates and block sizes.
// Every output sample must stay a finite number within -4..4.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugins/crusher/grizzet.h"

namespace {

// Turns the input into a series of host calls on one plugin instance and aborts at the first
// output sample that breaks the limits. Bytes hands out the input from front to back; in each
// round one byte picks the operation and further bytes give its arguments. The instance lives
// through all rounds, so an audio block runs on whatever state the earlier calls left. Each round
// uses up at least one byte, which is what ends the loop.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    // Past the end this gives 0 instead of failing, so an operation cut short still gets complete
    // arguments.
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t word() {
        std::uint32_t w = 0;
        // The first byte ends up highest: with just 3F 80 left, the word is 0x3F800000, which
        // anyFloat() returns as 1.0f.
        for (int i = 0; i < 4; ++i) w = (w << 8) | byte();
        return w;
    }
    float anyFloat() {
        const std::uint32_t w = word();
        float f;
        std::memcpy(&f, &w, sizeof f);
        return f;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

std::intptr_t host(mpc::AEffect*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
    return opcode == mpc::audioMasterVersion ? 2400 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mpc::AEffect* effect =
        mpc::createEffect(&host, []() -> mpc::Plugin* { return new grizzet::Grizzet(); });
    if (effect == nullptr) std::abort();
    effect->dispatcher(effect, mpc::effMainsChanged, 0, 1, nullptr, 0.0f);

    constexpr float kRates[] = {0.0f, 1000.0f, 44100.0f, 48000.0f, 192000.0f, INFINITY, NAN, 1e30f};
    Bytes bytes(data, size);
    std::vector<float> buffers[4];
    for (auto& b : buffers) b.reserve(4096);
    while (!bytes.empty()) {
        const std::uint8_t op = bytes.byte();
        switch (op % 8) {
            case 0:
                effect->setParameter(effect, bytes.byte() % 11, bytes.anyFloat());
                break;
            case 1:
                effect->dispatcher(effect, mpc::effSetProgram, 0, bytes.byte() % 8, nullptr, 0.0f);
                break;
            case 2: {
                const std::uint8_t pick = bytes.byte();
                // A set top bit takes any float as the rate; otherwise the table decides, so 0x0E
                // gives 14 % 8 = 6, the NAN entry.
                const float rate = (pick & 0x80) ? bytes.anyFloat() : kRates[pick % 8];
                effect->dispatcher(effect, mpc::effSetSampleRate, 0, 0, nullptr, rate);
                break;
            }
            case 3:
                // The size is within 1..4096 but doesn't bound later blocks, whose frame counts
                // are drawn separately.
                effect->dispatcher(effect, mpc::effSetBlockSize, 0, 1 + bytes.word() % 4096, nullptr, 0.0f);
                break;
            default: {
                const auto frames = static_cast<std::int32_t>(1 + ((bytes.byte() << 8) | bytes.byte()) % 4096);
                // The zeros remain wherever the input runs out in mid-block. At most 4096 frames
                // are asked for, which fits the reserved capacity.
                for (auto& b : buffers) b.assign(static_cast<std::size_t>(frames), 0.0f);
                // Raw bits sample by sample, or one value held over the block
                // so that long inputs are cheap to express.
                for (int c = 0; c < 2; ++c) {
                    // Only op % 8 picked the case, so the top bits are free as flags: 0x84 holds
                    // one value per channel, 0x44 processes in place.
                    if ((op & 0x80) != 0) {
                        std::fill(buffers[c].begin(), buffers[c].end(), bytes.anyFloat());
                        continue;
                    }
                    for (auto& s : buffers[c]) {
                        if (bytes.empty()) break;
                        s = bytes.anyFloat();
                    }
                }
                float* inputs[2] = {buffers[0].data(), buffers[1].data()};
                // Sometimes in place, as some hosts do.
                float* outputs[2] = {(op & 0x40) ? buffers[0].data() : buffers[2].data(),
                                     (op & 0x40) ? buffers[1].data() : buffers[3].data()};
                effect->processReplacing(effect, inputs, outputs, frames);
                for (int c = 0; c < 2; ++c) {
                    for (std::int32_t i = 0; i < frames; ++i) {
                        const float y = outputs[c][i];
                        // NaN would slip through both comparisons, so isfinite() has to catch it;
                        // exactly -4 and 4 are accepted.
                        if (!std::isfinite(y) || y < -4.0f || y > 4.0f) std::abort();
                        if (y != 0.0f && std::fabs(y) < FLT_MIN) std::abort();  // subnormal
                    }
                }
                break;
            }
        }
    }
    effect->dispatcher(effect, mpc::effClose, 0, 0, nullptr, 0.0f);
    return 0;
}
