// A Grizzet library loaded in mpchost, the way the MPC meets it, with the
// few conveniences the tests share: plain parameter values, a quiet setting
// that leaves only the stages under test, and stereo renders.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include "plugins/crusher/grizzet.h"
#include "tools/mpchost/host.h"

namespace grizzet::tests {

// The descriptors as the plugin declares them, for plain-to-normalized.
inline const std::vector<mpc::ParamDesc>& descriptors() {
    static const std::vector<mpc::ParamDesc> table = [] {
        auto plugin = std::make_unique<Grizzet>();
        return plugin->params;
    }();
    return table;
}

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

class Rig {
public:
    explicit Rig(double sampleRate = 44100.0, std::int32_t block = 512) : block_(block) {
        loaded_ = host.load(GRIZZET_LIBRARY);
        EXPECT_TRUE(loaded_) << host.error();
        if (!loaded_) return;
        host.setSampleRate(sampleRate);
        host.setBlockSize(block);
        host.resume();
    }
    bool loaded() const { return loaded_; }

    void set(Param p, float plain) {
        host.setParameter(p, descriptors()[static_cast<std::size_t>(p)].toNormalized(plain));
    }
    // Everything that colours the sound off: what remains is exact.
    void plain() {
        set(Out, 0.0f);
        set(Mix, 100.0f);
        set(Bits, 16.0f);
        set(Rate, 1.0f);
        set(AntiAlias, 0.0f);
        set(Drive, 0.0f);
        set(Wow, 0.0f);
        set(Flutter, 0.0f);
        set(Noise, 0.0f);
        set(Tone, 20000.0f);
    }
    // Resuming resets the chain and moves every control to its value at once.
    void restart() { host.resume(); }

    Stereo render(std::span<const float> left, std::span<const float> right) {
        Stereo out;
        out.left.reserve(left.size());
        out.right.reserve(left.size());
        for (std::size_t at = 0; at < left.size(); at += static_cast<std::size_t>(block_)) {
            const auto n = static_cast<std::int32_t>(std::min<std::size_t>(block_, left.size() - at));
            const float* inputs[2] = {left.data() + at, right.data() + at};
            host.runBlock(n, inputs);
            out.left.insert(out.left.end(), host.output(0).begin(), host.output(0).begin() + n);
            out.right.insert(out.right.end(), host.output(1).begin(), host.output(1).begin() + n);
        }
        return out;
    }
    Stereo render(std::span<const float> both) { return render(both, both); }

    mpchost::Host host;

private:
    std::int32_t block_;
    bool loaded_ = false;
};

inline std::vector<float> sine(double hz, double amplitude, std::size_t frames, double rate = 44100.0) {
    std::vector<float> x(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return x;
}

// The quantizer as the user expects it: nearest level, halves away from zero.
inline double quantized(double x, double bits) {
    const double q = std::exp2(bits - 1.0);
    return std::round(x * q) / q;
}

}  // namespace grizzet::tests
