// Small helpers for driving the built Ambrel library through mpchost.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/reverb/ambrel.h"
#include "plugins/testkit/testkit.h"
#include "tools/mpchost/host.h"

namespace ambrel_test {

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

// The shipped library, loaded and told its stream format; not yet resumed,
// so parameters set now are in place (and snapped) at the first reset.
inline std::unique_ptr<mpchost::Host> loadAmbrel(double rate = 44100.0, std::int32_t block = 512) {
    auto host = std::make_unique<mpchost::Host>();
    EXPECT_TRUE(host->load(AMBREL_LIBRARY)) << host->error();
    host->setSampleRate(rate);
    host->setBlockSize(block);
    return host;
}

// The same engine linked into the test, for tests that look inside it.
inline std::unique_ptr<mpchost::Host> attachAmbrel(double rate = 44100.0, std::int32_t block = 512) {
    auto host = std::make_unique<mpchost::Host>();
    EXPECT_TRUE(host->attach(&ambrelMain)) << host->error();
    host->setSampleRate(rate);
    host->setBlockSize(block);
    return host;
}

inline ambrel::Ambrel& engineOf(mpchost::Host& host) {
    return *static_cast<ambrel::Ambrel*>(static_cast<mpc::Plugin*>(host.effect()->object));
}

// Sets a parameter the way a user types it (effString2Parameter).
inline void setText(mpchost::Host& host, std::int32_t index, const std::string& text) {
    ASSERT_TRUE(host.setParameterText(index, text)) << "parameter " << index << " text " << text;
}

// Runs the input through in blocks of `block` frames and returns the output.
inline Stereo render(mpchost::Host& host, const Stereo& input, std::int32_t block) {
    Stereo out;
    const std::size_t total = input.left.size();
    out.left.reserve(total);
    out.right.reserve(total);
    for (std::size_t at = 0; at < total; at += static_cast<std::size_t>(block)) {
        const auto n = static_cast<std::int32_t>(std::min<std::size_t>(static_cast<std::size_t>(block), total - at));
        const float* channels[2] = {input.left.data() + at, input.right.data() + at};
        host.runBlock(n, channels);
        out.left.insert(out.left.end(), host.output(0).begin(), host.output(0).begin() + n);
        out.right.insert(out.right.end(), host.output(1).begin(), host.output(1).begin() + n);
    }
    return out;
}

inline Stereo silence(std::size_t frames) { return {std::vector<float>(frames), std::vector<float>(frames)}; }

inline Stereo impulse(std::size_t frames, bool right = true) {
    Stereo s = silence(frames);
    s.left[0] = 1.0f;
    if (right) s.right[0] = 1.0f;
    return s;
}

}  // namespace ambrel_test
