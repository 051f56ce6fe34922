// Shared set-up for the Quellis tests: the plugin in mpchost, parameters set
// through the host's text entry, and renders collected per channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/synth/quellis.h"
#include "tools/mpchost/host.h"

namespace qtest {

using Settings = std::vector<std::pair<Quellis::Param, std::string>>;

// The built library, loaded the way the MPC loads it; null on failure.
std::unique_ptr<mpchost::Host> load(double rate = 44100.0, std::int32_t block = 512);
// The engine linked into the test, so its state can be read.
inline std::unique_ptr<mpchost::Host> attach(double rate = 44100.0, std::int32_t block = 512) {
    auto host = std::make_unique<mpchost::Host>();
    if (!host->attach(&quellisMain)) return nullptr;
    host->setSampleRate(rate);
    host->setBlockSize(block);
    return host;
}

inline Quellis& engineOf(const mpchost::Host& host) {
    return *static_cast<Quellis*>(static_cast<mpc::Plugin*>(host.effect()->object));
}

// Each value goes in as text, as a host's text entry would set it; false when
// the plugin refuses one.
bool apply(mpchost::Host& host, const Settings& settings);
// Oscillators, noise and effects off, the filter open: only what a test
// switches on is heard.
Settings quietPatch();

struct Render {
    std::vector<float> left, right;
    std::size_t size() const { return left.size(); }
};
// Runs `frames` samples in blocks of `block` and appends them to `into`.
void run(mpchost::Host& host, std::int64_t frames, Render& into, std::int32_t block = 512);
Render run(mpchost::Host& host, std::int64_t frames, std::int32_t block = 512);
std::int64_t samples(double seconds, double rate);

}  // namespace qtest
