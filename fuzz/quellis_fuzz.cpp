// Drives the synthesizer through its host entry with arbitrary bytes: MIDI
// events with any status and data bytes, parameter writes with any float
// (NaN and infinities included), program changes and block sizes. Every
// output sample must be finite and within the limiter's ceiling.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugins/synth/quellis.h"

namespace {

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    float anyFloat() {
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = bits << 8 | byte();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr int kMaxEvents = 64;
constexpr std::int32_t kMaxFrames = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    mpc::AEffect* effect = quellisMain(nullptr);
    if (effect == nullptr) std::abort();
    auto dispatch = [effect](std::int32_t opcode, std::int32_t index, std::intptr_t value, void* ptr, float opt) {
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    };
    dispatch(mpc::effSetSampleRate, 0, 0, nullptr, 44100.0f);
    dispatch(mpc::effSetBlockSize, 0, 512, nullptr, 0.0f);
    dispatch(mpc::effMainsChanged, 0, 1, nullptr, 0.0f);

    std::vector<float> left(kMaxFrames), right(kMaxFrames);
    float* outputs[2] = {left.data(), right.data()};
    mpc::VstMidiEvent events[kMaxEvents] = {};
    mpc::VstEventsN<kMaxEvents> list = {};
    int queued = 0;
    std::int64_t total = 0;

    while (!in.empty() && total < 1 << 17) {
        switch (in.byte() % 5) {
            case 0: {  // a MIDI event at an offset in the next block
                if (queued == kMaxEvents) break;
                mpc::VstMidiEvent& e = events[queued];
                e.type = mpc::kEventMidi;
                e.byteSize = sizeof e;
                e.deltaFrames = in.byte() * 16;
                for (int i = 0; i < 3; ++i) e.midiData[i] = static_cast<char>(in.byte());
                list.events[queued] = reinterpret_cast<mpc::VstEvent*>(&e);
                ++queued;
                break;
            }
            case 1: {  // a write of any float to any parameter
                const auto index = static_cast<std::int32_t>(in.byte() % 50);
                effect->setParameter(effect, index, in.anyFloat());
                break;
            }
            case 2: {  // a block
                const std::int32_t frames = 1 + (in.byte() << 8 | in.byte()) % kMaxFrames;
                if (queued > 0) {
                    list.numEvents = queued;
                    dispatch(mpc::effProcessEvents, 0, 0, &list, 0.0f);
                    queued = 0;
                }
                effect->processReplacing(effect, nullptr, outputs, frames);
                for (std::int32_t i = 0; i < frames; ++i) {
                    if (!(std::fabs(left[i]) <= Quellis::kCeiling) || !(std::fabs(right[i]) <= Quellis::kCeiling)) {
                        std::abort();
                    }
                }
                total += frames;
                break;
            }
            case 3:
                dispatch(mpc::effSetProgram, 0, in.byte() % 20, nullptr, 0.0f);
                break;
            default:  // a new block size, prepared lazily in the next block
                dispatch(mpc::effSetBlockSize, 0, 1 + in.byte() * 16, nullptr, 0.0f);
                break;
        }
    }
    dispatch(mpc::effClose, 0, 0, nullptr, 0.0f);
    return 0;
}
