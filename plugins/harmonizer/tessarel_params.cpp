// Tessarel's identity, parameters, factory programs and display texts.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "plugins/harmonizer/tessarel.h"

namespace tessarel {
namespace {

// Names and value rows are paired by index and both arrays take this size; raising it without
// adding entries would leave a null name and a row of zeros.
constexpr int kProgramCount = 7;

const char* const kProgramNames[kProgramCount] = {
    "Third & Fifth", "Octave Choir", "Power Chord", "Minor Stack", "Shimmer", "Wide Doubler", "Sub Octave",
};

// One row per program, values for parameters 0 to 14 in parameter order.
constexpr float kProgramValues[kProgramCount][SoundParamCount] = {
    {0, 50, 4, -5, 80, -35, 7, 5, 70, 35, 12, 0, 9000, 45, 1},
    {0, 45, 12, -7, 75, -50, 12, 7, 75, 50, 25, 10, 7000, 60, 1},
    {0, 55, 7, 0, 85, -20, -12, 0, 80, 20, 0, 0, 12000, 40, 1},
    {0, 50, 3, -4, 75, -30, 7, 4, 70, 30, 10, 0, 9000, 45, 1},
    {0, 40, 12, 3, 70, -40, 19, -3, 55, 40, 60, 55, 6000, 80, 1},
    {0, 50, 0, -9, 90, -80, 0, 9, 90, 80, 18, 0, 16000, 30, 1},
    {0, 45, -12, 0, 90, 0, -24, 0, 50, 0, 0, 0, 3000, 70, 1},
};

// Interval names by semitones within the octave.
const char* const kIntervalNames[12] = {
    "Unison", "m2", "M2", "m3", "M3", "P4", "TT", "P5", "m6", "M6", "m7", "M7",
};

// Nearest integer, halves away from zero, safe for any float.
int nearest(float value) {
    // Only NaN differs from itself. The clamp below precedes the cast because converting an
    // out-of-range double to int is undefined.
    if (!(value == value)) return 0;
    const double r = std::round(static_cast<double>(value));
    return r > 1e9 ? 1000000000 : (r < -1e9 ? -1000000000 : static_cast<int>(r));
}

}  // namespace

// Leaves the object constructed but not ready: the buffers get room, yet their sizes take effect
// only in prepare, which also checks the allocations whose results are ignored here.
Tessarel::Tessarel() {
    name = "Tessarel";
    vendor = "Olvo Plugins";
    uniqueId = mpc::fourCC("OvTe");
    version = 1101;
    numInputs = 2;
    numOutputs = 2;
    rate_ = 44100.0;

    // The squared-sine window has 1025 entries, so index 1024 is valid too. Values half a window
    // apart add up to 1, for example 0.5 + 0.5 at 256 and 768, which suits a crossfade.
    for (int i = 0; i <= kWindowSize; ++i) {
        const double s = std::sin(M_PI * static_cast<double>(i) / kWindowSize);
        window_[i] = static_cast<float>(s * s);
    }

    // Room for every rate up to 48000 now, so a rate change on the host does
    // not make the audio thread allocate when the framework prepares again.
    buffer_.samples.reserve(16384);
    // At 48000 Hz prepare computes a search radius of 480 and a compared length of 288; its delay
    // line then needs 480 + 15360 + 288 + 16 = 16144 samples, hence the 16384 above.
    searchScratch_.reserve(2 * 480 + 2 * 288 + 8);
    scope_.reserve(48000.0);

    declareParameters();
    if (parameterCount() != ParamCount) mpc::logMessage("Tessarel: parameter count mismatch");
    addPrograms();
}

Tessarel::~Tessarel() = default;

// The calls must follow the order of Param, since values are looked up by those indexes and the
// program rows use the same order.
void Tessarel::declareParameters() {
    addParameter(mpc::makeFloatParam("out", "Output", "dB", -24, 6, 0, 1));
    addParameter(mpc::makeFloatParam("mix", "Mix", "%", 0, 100, 50, 0));
    addParameter(mpc::makeIntParam("a_int", "Voice A", "st", -24, 24, 4));
    addParameter(mpc::makeFloatParam("a_det", "Detune A", "ct", -50, 50, -5, 0));
    addParameter(mpc::makeFloatParam("a_lvl", "Level A", "%", 0, 100, 80, 0));
    addParameter(mpc::makeFloatParam("a_pan", "Pan A", "", -100, 100, -35, 0));
    addParameter(mpc::makeIntParam("b_int", "Voice B", "st", -24, 24, 7));
    addParameter(mpc::makeFloatParam("b_det", "Detune B", "ct", -50, 50, 5, 0));
    addParameter(mpc::makeFloatParam("b_lvl", "Level B", "%", 0, 100, 70, 0));
    addParameter(mpc::makeFloatParam("b_pan", "Pan B", "", -100, 100, 35, 0));
    // The 120 ms here and the 100 ms limit of Grain together use up the 0.32 s that prepare
    // allots; a wider range needs a longer delay line.
    addParameter(mpc::makeFloatParam("spread", "Spread", "ms", 0, 120, 12, 0));
    addParameter(mpc::makeFloatParam("fb", "Feedback", "%", 0, 85, 0, 0));
    addParameter(mpc::makeFloatParam("tone", "Tone", "Hz", 1000, 18000, 9000, 0, true));
    addParameter(mpc::makeFloatParam("grain", "Grain", "ms", 20, 100, 45, 0));
    addParameter(mpc::makeBoolParam("scope", "Scope", true));

    for (int i = 0; i < kScopeCells; ++i) {
        char id[32];
        char title[32];
        std::snprintf(id, sizeof id, "scope%d", i);
        std::snprintf(title, sizeof title, "Scope %d", i + 1);
        // Drawn cells reach at most 21 * 20 + 20 = 440, so 441 stays free for the idle trace.
        mpc::ParamDesc cell = mpc::makeIntParam(id, title, "", 0, kScopeIdle, kScopeIdle);
        // The plugin writes these itself; the host has nothing to automate.
        cell.automatable = false;
        addParameter(cell);
    }
}

void Tessarel::addPrograms() {
    // A row holds only the 15 sound parameters; the display cells are not part of a program.
    for (int p = 0; p < kProgramCount; ++p) {
        addProgram(kProgramNames[p], std::vector<float>(kProgramValues[p], kProgramValues[p] + SoundParamCount));
    }
}

// Returns false, with text untouched, when it has no text of its own for the parameter.
bool Tessarel::formatParameter(std::int32_t index, std::string& text, float plain) {
    char buffer[32];
    switch (index) {
        case Out:
            std::snprintf(buffer, sizeof buffer, "%+.1f dB", static_cast<double>(plain));
            break;
        case AInt:
        case BInt: {
            char interval[48];
            // For example, 7 gives "+7 P5", 12 gives "+12 Oct", 16 gives "+16 M3+8va" and -24
            // gives "-24 2 Oct". The voice ranges end at 24, so the only other multiple of 12 is
            // 24.
            const int n = nearest(plain);
            const int m = n < 0 ? -n : n;
            const char* sign = n > 0 ? "+" : "-";
            if (n == 0) {
                std::snprintf(interval, sizeof interval, "0 %s", kIntervalNames[0]);
            } else if (m % 12 == 0) {
                std::snprintf(interval, sizeof interval, "%s%d %s", sign, m, m == 12 ? "Oct" : "2 Oct");
            } else if (m < 12) {
                std::snprintf(interval, sizeof interval, "%s%d %s", sign, m, kIntervalNames[m]);
            } else {
                std::snprintf(interval, sizeof interval, "%s%d %s+8va", sign, m, kIntervalNames[(m - 12) % 12]);
            }
            text = interval;
            return true;
        }
        case ADet:
        case BDet:
            std::snprintf(buffer, sizeof buffer, "%+d ct", nearest(plain));
            break;
        case APan:
        case BPan: {
            const int n = nearest(plain);
            // Rounding comes first, so -0.4 reads C, while -35 reads L35.
            if (n == 0) {
                std::snprintf(buffer, sizeof buffer, "C");
            } else {
                std::snprintf(buffer, sizeof buffer, "%c%d", n < 0 ? 'L' : 'R', n < 0 ? -n : n);
            }
            break;
        }
        case Tone:
            if (plain >= 1000.0f) {
                std::snprintf(buffer, sizeof buffer, "%.1f kHz", static_cast<double>(plain) / 1000.0);
            } else {
                // Truncated rather than rounded, so 999.6 reads 999 Hz and not 1000 Hz.
                std::snprintf(buffer, sizeof buffer, "%d Hz", nearest(std::trunc(plain)));
            }
            break;
        default: {
            if (index >= ScopeFirst && index < ParamCount) {
                text.clear();  // the trace is drawn by the skin, not written out
                return true;
            }
            // This check must come before params is indexed.
            if (index < 0 || index >= parameterCount()) return false;
            const mpc::ParamDesc& desc = params[static_cast<std::size_t>(index)];
            // Parameters that are not floats, or have no unit to append, are refused here.
            if (desc.kind != mpc::ParamKind::Float || desc.label.empty()) return false;
            text = mpc::formatParameterValue(desc, plain);
            text += ' ';
            text += desc.label;
            return true;
        }
    }
    text = buffer;
    return true;
}

}  // namespace tessarel
