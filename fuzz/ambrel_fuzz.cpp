// Drives Ambrel with whatever the bytes say: input samples of any bit
// pattern, parameter writes (NaN and infinities included), tempos with or
// without the valid flag, block sizes, rates, programs and resumes. Every
// output sample must be finite and within +-1.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "plugins/reverb/ambrel.h"

namespace {

// Reads the fuzz input front to back and never past its end. Once the bytes run out, byte() gives
// 0, so a value cut short is filled up with zero bytes: with only 0x05 left,
// value<std::uint16_t>() is 5 on a little-endian machine. Callers therefore need no length check
// before a read.
struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool empty() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    template <typename T>
    T value() {
        T v{};
        std::uint8_t raw[sizeof(T)] = {};
        for (auto& b : raw) b = byte();
        std::memcpy(&v, raw, sizeof v);
        return v;
    }
};

// Shared between the fuzz loop, which changes them, and host(), which hands them to the plugin.
// They outlive one input, so each run has to set them again.
mpc::VstTimeInfo timeInfo;
bool timeAvailable = true;

// Answers two questions only, the version and the time. A null time stands for a host that has
// none, a different case from a time whose tempo flag is clear.
std::intptr_t host(mpc::AEffect*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
    if (opcode == mpc::audioMasterVersion) return mpc::kVstVersion;
    if (opcode == mpc::audioMasterGetTime) return timeAvailable ? reinterpret_cast<std::intptr_t>(&timeInfo) : 0;
    return 0;
}

constexpr double kRates[] = {0.0,      1000.0,   22050.0,  44100.0, 48000.0,
                             96000.0,  192000.0, 1001.0,   -48000.0, 3.0e38,
                             std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in{data, size};
    // Without this reset, a tempo left by the previous input would leak into this one, and a crash
    // could not be repeated from its bytes alone.
    timeInfo = {};
    timeInfo.tempo = 120.0;
    timeInfo.flags = mpc::kTimeTempoValid;
    timeAvailable = true;

    mpc::AEffect* effect = ambrelMain(&host);
    if (effect == nullptr) std::abort();
    // Rate, block size and switching on come before the loop, so an input that starts with a block
    // still meets a prepared plugin.
    effect->dispatcher(effect, mpc::effSetSampleRate, 0, 0, nullptr, 44100.0f);
    effect->dispatcher(effect, mpc::effSetBlockSize, 0, 512, nullptr, 0.0f);
    effect->dispatcher(effect, mpc::effMainsChanged, 0, 1, nullptr, 0.0f);

    std::vector<float> left, right, outL, outR;
    int blocks = 0;
    // Only processed blocks count towards the 48. The other steps end with the input, since each
    // turn takes at least one byte.
    while (!in.empty() && blocks < 48) {
        switch (in.byte() % 8) {
            case 0:
            case 1: {
                // Gives -1 up to and including kParamCount, so the index just outside either end
                // is tried too. With 10 parameters, byte 11 gives 11 % 12 - 1 = 10.
                const std::int32_t index = in.byte() % (ambrel::kParamCount + 2) - 1;
                effect->setParameter(effect, index, in.value<float>());
                break;
            }
            case 2:
                timeInfo.tempo = in.value<double>();
                timeInfo.flags = (in.byte() & 1) != 0 ? mpc::kTimeTempoValid : 0;
                // Time is missing when the low three bits are all zero, one byte value in eight.
                timeAvailable = (in.byte() & 7) != 0;
                break;
            case 3:
                effect->dispatcher(effect, mpc::effSetProgram, 0, in.byte() % 14, nullptr, 0.0f);
                break;
            case 4:
                effect->dispatcher(effect, mpc::effSetSampleRate, 0, 0, nullptr,
                                   static_cast<float>(kRates[in.byte() % std::size(kRates)]));
                break;
            case 5:
                effect->dispatcher(effect, mpc::effSetBlockSize, 0, in.value<std::uint16_t>() % 4097, nullptr, 0.0f);
                break;
            case 6:
                effect->dispatcher(effect, mpc::effMainsChanged, 0, in.byte() & 1, nullptr, 0.0f);
                break;
            default: {
                // A block whose input is the following bytes, any float bits.
                const std::int32_t frames = 1 + in.value<std::uint16_t>() % 4096;
                // Zeros fill whatever the input does not reach, so a short input still runs a full
                // block of the chosen length.
                left.assign(static_cast<std::size_t>(frames), 0.0f);
                right.assign(static_cast<std::size_t>(frames), 0.0f);
                const bool loud = (in.byte() & 1) != 0;
                for (std::int32_t i = 0; i < frames && !in.empty(); ++i) {
                    left[static_cast<std::size_t>(i)] = in.value<float>();
                    right[static_cast<std::size_t>(i)] = loud ? left[static_cast<std::size_t>(i)] : in.value<float>();
                }
                outL.assign(static_cast<std::size_t>(frames), 0.0f);
                outR.assign(static_cast<std::size_t>(frames), 0.0f);
                float* inputs[2] = {left.data(), right.data()};
                float* outputs[2] = {outL.data(), outR.data()};
                effect->processReplacing(effect, inputs, outputs, frames);
                for (std::int32_t i = 0; i < frames; ++i) {
                    const float l = outL[static_cast<std::size_t>(i)];
                    const float r = outR[static_cast<std::size_t>(i)];
                    // The finite test is needed beside the limit, because NaN > 1.0f is false and
                    // would slip through.
                    if (!std::isfinite(l) || !std::isfinite(r) || std::fabs(l) > 1.0f || std::fabs(r) > 1.0f) {
                        std::abort();
                    }
                }
                ++blocks;
                break;
            }
        }
    }
    effect->dispatcher(effect, mpc::effClose, 0, 0, nullptr, 0.0f);
    return 0;
}
