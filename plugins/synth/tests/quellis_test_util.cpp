/*
 * Loads the built plugin into a host, sets its parameters from text and gathers its output in one
 * growing buffer per channel. Rate and block size are set before a host is handed out, but
 * resuming it is left to the test. Rendering carries on from the host's current state, so
 * successive runs into the same buffers join up.
 */
#include "plugins/synth/tests/quellis_test_util.h"

#include <cmath>

namespace qtest {
namespace {

std::unique_ptr<mpchost::Host> start(std::unique_ptr<mpchost::Host> host, bool ok, double rate,
                                     std::int32_t block) {
    // Returning null here also destroys the host, which this function owns by now.
    if (!ok) return nullptr;
    host->setSampleRate(rate);
    host->setBlockSize(block);
    return host;
}

}  // namespace

std::unique_ptr<mpchost::Host> load(double rate, std::int32_t block) {
    auto host = std::make_unique<mpchost::Host>();
    const bool ok = host->load(QUELLIS_LIBRARY);
    return start(std::move(host), ok, rate, block);
}

bool apply(mpchost::Host& host, const Settings& settings) {
    bool ok = true;
    // The call stands before && so that a refused text does not keep the later settings from being
    // tried.
    for (const auto& [index, text] : settings) ok = host.setParameterText(index, text) && ok;
    return ok;
}

Settings quietPatch() {
    using Q = Quellis;
    return {{Q::kO1Lvl, "0"},   {Q::kO2Lvl, "0"},     {Q::kSub, "0"},      {Q::kNoise, "0"},
            {Q::kCutoff, "20000"}, {Q::kReso, "0"}, {Q::kEnvAmt, "0"},   {Q::kDrive, "0"},
            {Q::kKeyTrk, "0"},  {Q::kVelFlt, "0"},    {Q::kLfoFlt, "0"},   {Q::kChMix, "0"},
            {Q::kDlMix, "0"},   {Q::kWidth, "100"},   {Q::kSpread, "0"},   {Q::kVelAmp, "0"}};
}

void run(mpchost::Host& host, std::int64_t frames, Render& into, std::int32_t block) {
    while (frames > 0) {
        // The last block takes what is left: 1000 frames at 512 run as 512 and 488.
        const auto n = static_cast<std::int32_t>(frames < block ? frames : block);
        host.runBlock(n);
        into.left.insert(into.left.end(), host.output(0).begin(), host.output(0).end());
        into.right.insert(into.right.end(), host.output(1).begin(), host.output(1).end());
        frames -= n;
    }
}

Render run(mpchost::Host& host, std::int64_t frames, std::int32_t block) {
    Render r;
    r.left.reserve(static_cast<std::size_t>(frames));
    r.right.reserve(static_cast<std::size_t>(frames));
    run(host, frames, r, block);
    return r;
}

std::int64_t samples(double seconds, double rate) { return std::llround(seconds * rate); }

}  // namespace qtest
