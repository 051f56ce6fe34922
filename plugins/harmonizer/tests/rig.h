// Shared set-up of the Tessarel tests: the plugin in our stand-in host, plain
// values set through the plugin's own descriptors, and rendering of input
// signals in blocks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/harmonizer/tessarel.h"
#include "tools/mpchost/host.h"

namespace tessarel::test {

// The descriptors of a plugin object, for exact plain values.
inline const Tessarel& model() {
    static const Tessarel plugin;
    return plugin;
}

inline float normalized(std::int32_t index, float plain) {
    return model().params[static_cast<std::size_t>(index)].toNormalized(plain);
}

// The plugin linked into the test program, for tests that look inside it.
inline mpc::AEffect* inProcessEntry(mpc::HostCallback host) {
    return mpc::createEffect(host, []() -> mpc::Plugin* { return new Tessarel(); });
}

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

class Rig {
public:
    // The shipped library by default; in-process when asked, so a test can
    // reach the plugin object.
    explicit Rig(double rate = 44100.0, std::int32_t block = 512, bool inProcess = false) {
        ok_ = inProcess ? host.attach(&inProcessEntry) : host.load(TESSAREL_LIBRARY);
        host.setSampleRate(rate);
        host.setBlockSize(block);
        block_ = block;
    }

    bool ok() const { return ok_; }
    std::string error() const { return host.error(); }

    void set(std::int32_t index, float plain) { host.setParameter(index, normalized(index, plain)); }
    float plain(std::int32_t index) {
        return model().params[static_cast<std::size_t>(index)].toPlain(host.getParameter(index));
    }
    Tessarel& plugin() { return *static_cast<Tessarel*>(static_cast<mpc::Plugin*>(host.effect()->object)); }

    // Runs the input through in blocks of the rig's size and returns the output.
    Stereo run(const std::vector<float>& left, const std::vector<float>& right) {
        Stereo out;
        out.left.reserve(left.size());
        out.right.reserve(left.size());
        for (std::size_t position = 0; position < left.size(); position += static_cast<std::size_t>(block_)) {
            const auto frames = static_cast<std::int32_t>(
                std::min<std::size_t>(static_cast<std::size_t>(block_), left.size() - position));
            const float* inputs[2] = {left.data() + position, right.data() + position};
            host.runBlock(frames, inputs);
            out.left.insert(out.left.end(), host.output(0).begin(), host.output(0).end());
            out.right.insert(out.right.end(), host.output(1).begin(), host.output(1).end());
        }
        return out;
    }
    Stereo run(const std::vector<float>& mono) { return run(mono, mono); }

    mpchost::Host host;

private:
    bool ok_ = false;
    std::int32_t block_ = 512;
};

inline std::vector<float> sine(double hz, double amplitude, std::size_t frames, double rate = 44100.0) {
    std::vector<float> x(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    }
    return x;
}

inline std::vector<float> slice(const std::vector<float>& x, std::size_t from) {
    return std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(std::min(from, x.size())), x.end());
}

}  // namespace tessarel::test
