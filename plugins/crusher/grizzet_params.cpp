// Grizzet's identity, parameters, factory programs and display texts.
#include <cmath>
#include <cstdio>

#include "plugins/crusher/grizzet.h"

namespace grizzet {
namespace {

// Nearest integer with halves away from zero, as every text here shows it.
int nearest(float value) { return static_cast<int>(std::lround(static_cast<double>(value))); }

}  // namespace

// The order matters: programs list values for parameters that must already exist, and prepare()
// and reset() read those values to set their targets.
Grizzet::Grizzet() {
    name = "Grizzet";
    vendor = "Olvo Plugins";
    uniqueId = mpc::fourCC("OvGr");
    version = 1100;
    numInputs = 2;
    numOutputs = 2;

    declareParameters();
    if (parameterCount() != ParamCount) mpc::logMessage("Grizzet: parameter count mismatch");
    addPrograms();

    // A usable state even for a host that processes before switching us on.
    Grizzet::prepare(rate_, blockSize);
    // Besides clearing the delay lines, this seeds the noise generators, whose initial zero state
    // would never produce any hiss.
    Grizzet::reset();
}

Grizzet::~Grizzet() = default;

// The order must match the Param enum, because values are looked up by its numbers and the
// programs list theirs in the same order. updateParameters() clamps to these ranges again, so a
// changed range has to be changed there as well.
void Grizzet::declareParameters() {
    addParameter(mpc::makeFloatParam("out", "Output", "dB", -24.0f, 6.0f, 0.0f, 1));
    addParameter(mpc::makeFloatParam("mix", "Mix", "%", 0.0f, 100.0f, 100.0f, 0));
    addParameter(mpc::makeFloatParam("bits", "Bits", "bit", 1.0f, 16.0f, 12.0f, 1));
    addParameter(mpc::makeFloatParam("rate", "Rate", "x", 1.0f, 64.0f, 2.0f, 1, true));
    addParameter(mpc::makeBoolParam("aa", "AA Filter", true));
    addParameter(mpc::makeFloatParam("drive", "Drive", "%", 0.0f, 100.0f, 20.0f, 0));
    addParameter(mpc::makeFloatParam("wow_rate", "Wow Rate", "Hz", 0.1f, 8.0f, 0.8f, 2, true));
    addParameter(mpc::makeFloatParam("wow", "Wow", "%", 0.0f, 100.0f, 10.0f, 0));
    addParameter(mpc::makeFloatParam("flutter", "Flutter", "%", 0.0f, 100.0f, 10.0f, 0));
    addParameter(mpc::makeFloatParam("noise", "Noise", "%", 0.0f, 100.0f, 10.0f, 0));
    addParameter(mpc::makeFloatParam("tone", "Tone", "Hz", 500.0f, 20000.0f, 12000.0f, 0, true));
}

// Values are in plain units, one per parameter in enum order.
void Grizzet::addPrograms() {
    //                        out   mix  bits rate  aa drive wow_rate wow flutter noise tone
    addProgram("Grizzet",       {0,   100, 12, 2,   1, 20,   0.8f,    10, 10,     10,   12000});
    // The factor of 1.7 is too far from a whole number to snap, and with the filter off the
    // aliasing stays audible.
    addProgram("SP-1200 Vibes", {0,   100, 12, 1.7f, 0, 30,  0.5f,    0,  0,      5,    14000});
    // At a rate factor of 1 every sample is taken, so the anti-alias filter stays open although
    // its switch is on.
    addProgram("Walkman",       {0,   100, 16, 1,   1, 30,   0.6f,    45, 35,     30,   7000});
    addProgram("8-bit Game",    {-3,  100, 6,  4,   0, 0,    0.8f,    0,  0,      0,    20000});
    addProgram("Radio",         {0,   100, 10, 3,   1, 50,   0.3f,    0,  10,     25,   3500});
    addProgram("Dusty Tape",    {0,   100, 14, 1,   1, 35,   0.4f,    30, 20,     25,   9000});
    // 3 bits leave 4 steps per unit on each side of zero, and each value is held for 16 samples. A
    // tone of 20000 opens the tone filter.
    addProgram("Destroy",       {-6,  100, 3,  16,  0, 90,   3,       40, 40,     40,   20000});
}

// Writes the display text for a plain value. On false, text is left untouched.
bool Grizzet::formatParameter(std::int32_t index, std::string& text, float plain) {
    char buffer[32];
    const double v = plain;
    switch (index) {
        case Out:
            // The plus flag shows the sign for boosts as well, so 3 reads "+3.0 dB".
            std::snprintf(buffer, sizeof buffer, "%+.1f dB", v);
            break;
        case Bits:
            std::snprintf(buffer, sizeof buffer, "%.1f bit", v);
            break;
        case Rate:
            // Decimals are shown only where they matter: 1.7 reads "1.7x", 16.4 reads "16x".
            if (v < 10.0) {
                std::snprintf(buffer, sizeof buffer, "%.1fx", v);
            } else {
                std::snprintf(buffer, sizeof buffer, "%dx", nearest(plain));
            }
            break;
        case WowRate:
            std::snprintf(buffer, sizeof buffer, "%.2f Hz", v);
            break;
        case Tone:
            // The same threshold at which updateParameters() opens the tone filter, so the two
            // must change together.
            if (v >= 19500.0) {
                std::snprintf(buffer, sizeof buffer, "Off");
            } else if (v >= 1000.0) {
                std::snprintf(buffer, sizeof buffer, "%.1f kHz", v / 1000.0);
            } else {
                std::snprintf(buffer, sizeof buffer, "%d Hz", nearest(plain));
            }
            break;
        case Mix:
        case Drive:
        case Wow:
        case Flutter:
        case Noise: {
            // The case labels limit index to declared parameters, so it is a valid position in
            // params here.
            const std::string number = mpc::formatParameterValue(params[static_cast<std::size_t>(index)], plain);
            std::snprintf(buffer, sizeof buffer, "%s %%", number.c_str());
            break;
        }
        // The anti-alias switch and unknown indices end here.
        default:
            return false;
    }
    text = buffer;
    return true;
}

}  // namespace grizzet
