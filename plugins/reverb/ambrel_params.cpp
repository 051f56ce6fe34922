// Identity, parameters, factory programs and display texts.
#include <cmath>
#include <cstdio>
#include <vector>

#include "plugins/reverb/ambrel.h"

namespace ambrel {
namespace {

// Static tables describe the float and switch parameters and the factory programs, and the Ambrel
// constructor turns them into framework descriptors. It walks the parameter indices once and takes
// a table row when its index comes up, so row order is part of the data. The programs follow as
// plain values in that same index order, and the delay pool is reserved last. Later,
// formatParameter turns a plain value into display text, or declines by returning false.
// ambrelMain gives the framework a way to create the engine.
enum class Curve { Linear, Log, Skew };

// One continuous parameter in plain units, copied field by field into a ParamDesc. Rows with
// Curve::Log need a minValue above zero, since a logarithmic scale cannot start at zero.
struct FloatDecl {
    Param index;
    const char* id;
    const char* name;
    const char* label;
    float minValue;
    float maxValue;
    float defaultValue;
    Curve curve;
    std::int32_t decimals;
};

// Keep the rows in ascending index order. The constructor moves its cursor only on a match, so a
// row whose index has already passed would hold the cursor, and neither it nor the rows behind it
// would be declared.
constexpr FloatDecl kFloats[] = {
    {kOut, "out", "Output", "dB", -24.0f, 6.0f, 0.0f, Curve::Linear, 1},
    {kMix, "mix", "Mix", "%", 0.0f, 100.0f, 35.0f, Curve::Linear, 0},
    {kSize, "size", "Size", "%", 0.0f, 100.0f, 60.0f, Curve::Linear, 0},
    {kDecay, "decay", "Decay", "s", 0.2f, 30.0f, 2.5f, Curve::Log, 1},
    {kPredelay, "predelay", "Pre-Delay", "ms", 0.0f, 500.0f, 20.0f, Curve::Skew, 0},
    {kDamp, "damp", "Damping", "Hz", 1000.0f, 20000.0f, 9000.0f, Curve::Log, 0},
    {kLowcut, "lowcut", "Low Cut", "Hz", 20.0f, 1000.0f, 120.0f, Curve::Log, 0},
    {kWidth, "width", "Width", "%", 0.0f, 150.0f, 100.0f, Curve::Linear, 0},
    {kDiffusion, "diffusion", "Diffusion", "%", 0.0f, 100.0f, 75.0f, Curve::Linear, 0},
    {kShimmer, "shimmer", "Shimmer", "%", 0.0f, 100.0f, 0.0f, Curve::Linear, 0},
    {kDlyLevel, "dly_level", "Delay Level", "%", 0.0f, 100.0f, 0.0f, Curve::Linear, 0},
    {kDlyTime, "dly_time", "Delay Time", "ms", 10.0f, 2000.0f, 375.0f, Curve::Log, 0},
    {kDlyFb, "dly_fb", "Feedback", "%", 0.0f, 100.0f, 40.0f, Curve::Linear, 0},
    {kDlyTone, "dly_tone", "Delay Tone", "Hz", 500.0f, 20000.0f, 6000.0f, Curve::Log, 0},
    {kDlyDiff, "dly_diff", "Dly Diffuse", "%", 0.0f, 100.0f, 20.0f, Curve::Linear, 0},
    {kDlySend, "dly_send", "To Ambrel", "%", 0.0f, 100.0f, 30.0f, Curve::Linear, 0},
    {kModDepth, "mod_depth", "Mod Depth", "%", 0.0f, 100.0f, 30.0f, Curve::Linear, 0},
    {kModRate, "mod_rate", "Mod Rate", "Hz", 0.05f, 5.0f, 0.6f, Curve::Log, 2},
    {kDuck, "duck", "Duck", "%", 0.0f, 100.0f, 0.0f, Curve::Linear, 0},
    {kDuckRel, "duck_rel", "Duck Release", "ms", 20.0f, 2000.0f, 250.0f, Curve::Log, 0},
};

// Carries no range or label because the constructor gives each switch the range 0 to 1; a default
// is therefore 0.0f for off or 1.0f for on.
struct BoolDecl {
    Param index;
    const char* id;
    const char* name;
    float defaultValue;
};

constexpr BoolDecl kBools[] = {
    {kFreeze, "freeze", "Freeze", 0.0f},
    {kPingPong, "pingpong", "Ping-Pong", 1.0f},
};

// Factory programs, one row of plain values per program in parameter order.
constexpr float kPrograms[kProgramCount][kParamCount] = {
    {0, 35, 60, 2.5f, 20, 9000, 120, 100, 75, 0, 0, 0, 375, 0, 40, 6000, 20, 30, 30, 0.6f, 0, 0, 250, 1},
    {0, 25, 42, 1.8f, 30, 7500, 180, 110, 90, 0, 0, 0, 375, 0, 30, 6000, 20, 20, 25, 0.8f, 0, 0, 250, 1},
    {0, 40, 100, 7.5f, 45, 6000, 90, 130, 80, 0, 0, 0, 375, 0, 40, 6000, 20, 30, 45, 0.4f, 0, 0, 250, 1},
    {0, 55, 90, 12, 60, 8000, 250, 140, 85, 55, 0, 0, 375, 0, 40, 6000, 20, 30, 50, 0.35f, 0, 0, 250, 1},
    {0, 50, 85, 9, 40, 7000, 220, 130, 85, 45, 1, 0, 375, 0, 40, 6000, 20, 30, 45, 0.45f, 0, 0, 250, 1},
    {0, 40, 50, 2, 10, 6000, 150, 110, 70, 0, 0, 80, 375, 8, 65, 2500, 30, 35, 35, 0.5f, 0, 0, 250, 1},
    {0, 60, 85, 30, 0, 5000, 80, 140, 90, 25, 3, 0, 375, 0, 40, 6000, 20, 30, 40, 0.3f, 0, 0, 250, 1},
    {0, 35, 70, 3.5f, 35, 7000, 180, 120, 80, 0, 0, 30, 375, 9, 35, 5000, 25, 40, 30, 0.6f, 0, 70, 300, 1},
    {0, 20, 15, 0.6f, 5, 8000, 150, 100, 90, 0, 0, 0, 375, 0, 40, 6000, 20, 30, 10, 0.8f, 0, 0, 250, 1},
    {0, 60, 100, 15, 80, 5000, 150, 150, 85, 20, 0, 40, 375, 11, 55, 4000, 60, 70, 60, 0.25f, 0, 0, 250, 1},
    {0, 35, 40, 1.2f, 15, 9000, 150, 90, 70, 0, 0, 55, 110, 0, 10, 7000, 0, 15, 15, 0.6f, 0, 0, 250, 0},
    {0, 45, 100, 10, 50, 2500, 60, 120, 80, 0, 0, 0, 375, 0, 40, 6000, 20, 30, 35, 0.3f, 0, 0, 250, 1},
};

// Paired with the rows of kPrograms by position, so reordering programs means changing both
// arrays.
constexpr const char* kProgramNames[kProgramCount] = {
    "Init Ambrel", "Vocal Plate", "Huge Hall", "Shimmer Pad", "Fifth Heaven", "Dub Ping-Pong",
    "Frozen Drone", "Ducked Vocal", "Drum Room", "Ambient Wash", "Slapback Echo", "Dark Cathedral",
};

// Nearest integer with halves away from zero, safe for any float.
int roundAway(float x) {
    // The negated test also catches NaN, which ends up as 0. Huge values and infinities become
    // plus or minus 2000000000, which fits an int; casting them directly would be undefined
    // behaviour.
    if (!(std::fabs(x) < 2.0e9f)) return x > 0.0f ? 2000000000 : (x < 0.0f ? -2000000000 : 0);
    return static_cast<int>(std::round(x));
}

}  // namespace

Ambrel::Ambrel() {
    name = "Ambrel";
    vendor = "Olvo Plugins";
    uniqueId = mpc::fourCC("OvAm");
    version = 1000;
    numInputs = 2;
    numOutputs = 2;

    // Declared in index order; the tables above are keyed by index.
    std::size_t nextFloat = 0;
    std::size_t nextBool = 0;
    // Index 9 takes the Shimmer row, index 10 is the Pitch choice and leaves both cursors alone,
    // and index 11 carries on with Delay Level.
    for (std::int32_t index = 0; index < kParamCount; ++index) {
        mpc::ParamDesc desc;
        // Choices are built here because they need a label list. A choice's plain value is its
        // label's position, so a Delay Sync of 9 in kPrograms means "1/4"; inserting a label
        // earlier in the list would change what the programs select.
        if (index == kPitch || index == kDlySync) {
            std::vector<std::string> labels =
                index == kPitch ? std::vector<std::string>{"+12 st", "+7 st", "+19 st", "-12 st"}
                                : std::vector<std::string>{"Free", "1/32", "1/16T", "1/16", "1/8T", "1/16D", "1/8",
                                                           "1/4T", "1/8D", "1/4", "1/2T", "1/4D", "1/2", "1/1"};
            mpc::makeChoiceParam(desc, index == kPitch ? "pitch" : "dly_sync",
                                 index == kPitch ? "Pitch" : "Delay Sync", labels, 0);
        } else if (nextBool < std::size(kBools) && kBools[nextBool].index == index) {
            const BoolDecl& b = kBools[nextBool++];
            desc.kind = mpc::ParamKind::Bool;
            desc.id = b.id;
            desc.name = b.name;
            desc.minValue = 0.0f;
            desc.maxValue = 1.0f;
            desc.defaultValue = b.defaultValue;
        } else if (nextFloat < std::size(kFloats) && kFloats[nextFloat].index == index) {
            const FloatDecl& f = kFloats[nextFloat++];
            desc.kind = mpc::ParamKind::Float;
            desc.id = f.id;
            desc.name = f.name;
            desc.label = f.label;
            desc.minValue = f.minValue;
            desc.maxValue = f.maxValue;
            desc.defaultValue = f.defaultValue;
            desc.logScale = f.curve == Curve::Log;
            // With 0.5 the normalized value is the square root of the position in the range, which
            // gives short times more travel: half way is 0.25 of 500 ms, or 125 ms.
            desc.skew = f.curve == Curve::Skew ? 0.5f : 1.0f;
            desc.decimals = f.decimals;
        } else {
            // An index that no table claims is skipped, and the count check after the loop reports
            // it.
            continue;
        }
        desc.automatable = true;
        addParameter(desc);
    }
    if (parameterCount() != kParamCount) mpc::logMessage("Ambrel: parameter count mismatch");

    for (int p = 0; p < kProgramCount; ++p) {
        // Copies exactly kParamCount values, so a program row left short in the table would supply
        // zeros for its last parameters.
        addProgram(kProgramNames[p], std::vector<float>(kPrograms[p], kPrograms[p] + kParamCount));
    }

    // Ready for 48 kHz without touching the heap on the audio thread: the
    // host may change the rate and have us prepare inside a block.
    reservePool(48000.0f);
}

// Writes text only when it returns true. On false the caller's string is untouched and the
// framework's default text applies, as for choices, switches and indices out of range.
bool Ambrel::formatParameter(std::int32_t index, std::string& text, float plain) {
    char buffer[32];
    switch (index) {
        case kOut:
            std::snprintf(buffer, sizeof buffer, "%+.1f dB", static_cast<double>(plain));
            break;
        case kDecay:
            // The unrounded value picks the format, so 9.96 still prints as "10.0 s" while 10.0
            // prints as "10 s".
            if (plain < 10.0f) {
                std::snprintf(buffer, sizeof buffer, "%.1f s", static_cast<double>(plain));
            } else {
                // Halves go up in size here, so 12.5 shows as "13 s"; printf rounding commonly
                // turns that tie into 12.
                std::snprintf(buffer, sizeof buffer, "%d s", roundAway(plain));
            }
            break;
        case kDamp:
        case kDlyTone:
        case kLowcut:
            // The two high-cut controls read "Off" from 19500 Hz up, a little below their 20000 Hz
            // maximum. Low Cut shares the number formats but has no such state.
            if (index != kLowcut && plain >= 19500.0f) {
                std::snprintf(buffer, sizeof buffer, "Off");
            } else if (plain < 1000.0f) {
                std::snprintf(buffer, sizeof buffer, "%d Hz", roundAway(plain));
            } else {
                std::snprintf(buffer, sizeof buffer, "%.1f kHz", static_cast<double>(plain / 1000.0f));
            }
            break;
        case kModRate:
            std::snprintf(buffer, sizeof buffer, "%.2f Hz", static_cast<double>(plain));
            break;
        default: {
            // This check must come before params is indexed; the cases above use constants and
            // never reach into the array.
            if (index < 0 || index >= parameterCount()) return false;
            const mpc::ParamDesc& desc = params[static_cast<std::size_t>(index)];
            if (desc.kind != mpc::ParamKind::Float || desc.label.empty()) return false;
            std::snprintf(buffer, sizeof buffer, "%s %s", mpc::formatParameterValue(desc, plain).c_str(),
                          desc.label.c_str());
            break;
        }
    }
    text = buffer;
    return true;
}

}  // namespace ambrel

// The lambda captures nothing and builds a new engine per call. Its constructor declares the
// parameters and reserves the pool, so creation is where that first allocation happens.
mpc::AEffect* ambrelMain(mpc::HostCallback host) {
    return mpc::createEffect(host, []() -> mpc::Plugin* { return new ambrel::Ambrel(); });
}
