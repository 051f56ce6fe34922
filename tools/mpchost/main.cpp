// mpchost: load a VST2 plugin the way the MPC does and drive it through a
// list of steps, printing one stable line per result.
//
//   mpchost [--host-version N] [--no-callback] [--script FILE] PLUGIN.so [STEP ...]
//
// The step "skin [FILE]" draws the plugin's screen layout as text: each tab
// of its TUI.json (by default "Plugin Skins/TUI.json" beside the library)
// with every control's name from the layout and the plugin's display text.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/paths.h"
#include "tools/mpchost/host.h"

namespace {

// Turns a command line and an optional script into a list of steps and plays them against one
// plugin, printing results to stdout and errors to stderr. main reads the options, has parseStep
// check each step against the kVerbs table, and only then loads the library and hands the steps in
// order to Runner::run. Runner relies on that check: it indexes the parsed numbers without testing
// them again. The first step that fails ends the run and sets the exit status, and a plugin still
// loaded at that point is closed before main returns.
constexpr int kExitFailure = 1;  // the plugin or a file let us down
constexpr int kExitUsage = 2;    // the command line or a step is wrong

// The host's own block size until a "block" step changes it.
constexpr std::int32_t kDefaultBlock = 512;

// The end offset lets parseStep cut the rest of a step out of the original text with its inner
// spacing intact. For "set 3 0.5" the three words end at 3, 5 and 9.
struct Word {
    std::string text;
    std::size_t end;  // offset just past the word in the step
};

std::vector<Word> splitWords(const std::string& step) {
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < step.size()) {
        while (i < step.size() && (step[i] == ' ' || step[i] == '\t')) ++i;
        // Trailing blanks bring the index to the end here; without this exit an empty word would
        // be added and the argument count would be off by one.
        if (i == step.size()) break;
        const std::size_t begin = i;
        while (i < step.size() && step[i] != ' ' && step[i] != '\t') ++i;
        words.push_back({step.substr(begin, i - begin), i});
    }
    return words;
}

// Decimal, or hexadecimal with 0x; never octal, so "010" is ten.
std::optional<std::int64_t> parseInteger(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    // strtoll takes a sign of its own, so a second one has to be refused here: "--5" would
    // otherwise pass, and so would "0x-5". The empty test catches a lone "+" or "-", for which
    // strtoll would stop where it started and look like a full match.
    if (digits.empty() || digits[0] == '-' || digits[0] == '+') return std::nullopt;
    // strtoll needs a terminated string, which a string_view does not promise. The copy also gives
    // the end pointer something to be compared with.
    const std::string owned(digits);
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(owned.c_str(), &end, base);
    // A value out of range shows only in errno, as strtoll then returns a clamped number. The end
    // test refuses trailing text such as "12ms", and also a bare "0x", which is too short for the
    // hexadecimal branch and stops at the x.
    if (errno != 0 || end != owned.c_str() + owned.size()) return std::nullopt;
    // The digits carry no sign by now, so value is at least zero and negating it cannot overflow.
    // "-0x10" arrives here as 16 and leaves as -16.
    return negative ? -value : value;
}

std::optional<double> parseReal(const std::string& text) {
    // For empty text strtod would return 0 with end equal to the start, which the test below would
    // take for a complete number.
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan" as numbers, so isfinite keeps them away from rates, tempos
    // and parameter values.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// A step checked against its argument pattern, one letter per argument:
//   i int32   u int32 >= 0   n int32 > 0   m 0..127   b 0..255
//   f real    p real > 0     t rest of the step (may be empty)
//   r rest of the step (not empty)
// Letters after '|' are optional.
struct Step {
    std::string source;
    std::string verb;
    // Integers and reals are kept in separate lists, each in the order typed, so an index counts
    // only arguments of its own kind. "realtime 2 256" gives reals {2} and ints {256}, while "run
    // 10 256" gives ints {10, 256}.
    std::vector<std::int64_t> ints;
    std::vector<double> reals;
    std::string rest;
};

struct Verb {
    const char* name;
    const char* pattern;
};

// The pattern is a promise to Runner::run, which reads ints and reals by fixed position. Changing
// a pattern means changing the matching branch there, and a new verb needs an entry here as well
// as a branch.
constexpr Verb kVerbs[] = {
    {"info", ""},          {"rate", "p"},        {"block", "n"},      {"resume", ""},
    {"suspend", ""},       {"note", "umm"},      {"noteoff", "um"},   {"midi", "ubbb"},
    {"run", "u|n"},        {"realtime", "p|n"},  {"tempo", "p"},      {"play", ""},
    {"stop", ""},          {"notime", ""},       {"time", ""},        {"set", "if"},
    {"get", "i"},          {"text", "it"},       {"param", "i"},      {"params", ""},
    {"program", "i"},      {"programs", ""},     {"chunk", ""},       {"save", "r"},
    {"load", "r"},         {"automation", ""},   {"midiout", ""},     {"close", ""},
    {"silence", ""},       {"impulse", ""},      {"sine", "p"},       {"noise", ""},
    {"skin", "t"},
};

// Walks the verb's pattern and the words side by side, with next as the first word not yet used.
// Empty text, an unknown verb, a missing or extra argument and a value out of range all give
// nullopt, with no hint as to which it was.
std::optional<Step> parseStep(const std::string& source) {
    const std::vector<Word> words = splitWords(source);
    if (words.empty()) return std::nullopt;
    const Verb* verb = nullptr;
    for (const Verb& v : kVerbs) {
        if (words[0].text == v.name) verb = &v;
    }
    if (verb == nullptr) return std::nullopt;

    Step step;
    step.source = source;
    step.verb = verb->name;
    std::size_t next = 1;
    bool optional = false;
    for (const char* p = verb->pattern; *p != '\0'; ++p) {
        if (*p == '|') {
            optional = true;
            continue;
        }
        // This comes before the check for missing words because 't' may match nothing, as in a
        // plain "skin".
        if (*p == 't' || *p == 'r') {
            // The text starts after the last word used, which is the verb itself when no argument
            // came before it. "text 3 -6.0  dB" keeps "-6.0  dB" with both spaces, and blanks at
            // the end are kept too.
            std::size_t from = words[next - 1].end;
            while (from < source.size() && (source[from] == ' ' || source[from] == '\t')) ++from;
            step.rest = source.substr(from);
            if (*p == 'r' && step.rest.empty()) return std::nullopt;
            // Marks the remaining words as used, so that the leftover check at the end does not
            // refuse them.
            next = words.size();
            continue;
        }
        if (next >= words.size()) {
            if (optional) break;
            return std::nullopt;
        }
        const std::string& text = words[next++].text;
        if (*p == 'f' || *p == 'p') {
            const auto value = parseReal(text);
            if (!value || (*p == 'p' && *value <= 0.0)) return std::nullopt;
            step.reals.push_back(*value);
            continue;
        }
        const auto value = parseInteger(text);
        if (!value) return std::nullopt;
        // The widest range is int32, so Runner can narrow the stored 64-bit value without loss.
        // The letters below tighten it: "note 0 60 200" fails because 'm' stops at 127, while
        // "midi 0 0x90 60 200" passes because 'b' goes up to 255.
        std::int64_t lo = std::numeric_limits<std::int32_t>::min();
        std::int64_t hi = std::numeric_limits<std::int32_t>::max();
        if (*p == 'u') lo = 0;
        if (*p == 'n') lo = 1;
        if (*p == 'm') lo = 0, hi = 127;
        if (*p == 'b') lo = 0, hi = 255;
        if (*value < lo || *value > hi) return std::nullopt;
        step.ints.push_back(*value);
    }
    if (next != words.size()) return std::nullopt;
    return step;
}

// Replaces whatever bytes held before. An empty file counts as success and leaves the vector
// empty.
bool readFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the stream's buffer, and a full disk may show up only then. Testing before
    // the close would miss that error.
    out.close();
    return !out.fail();
}

// Reads the id from its highest byte down, so 0x4D504331 becomes "MPC1". Bytes outside printable
// ASCII turn into dots, which keeps the output on one line.
std::string fourChars(std::int32_t id) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>((static_cast<std::uint32_t>(id) >> shift) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
    return text;
}

// A screen layout is small; anything larger is not one.
constexpr std::size_t kSkinLimit = 4194304;

// A library given without a folder has an empty parent path, and "." then makes the lookup start
// in the current directory.
std::string defaultSkinPath(const std::string& pluginPath) {
    const std::string folder = vorn::parentPath(pluginPath);
    return vorn::joinPath(folder.empty() ? "." : folder, "Plugin Skins/TUI.json");
}

// Carries out parsed steps on a host it does not own, and keeps what must last from one step to
// the next: block size, sample rate and the state of the input signal. Once a signal step has run,
// the host holds a callback pointing to this object, so no block may run after the Runner is gone.
class Runner {
public:
    Runner(mpchost::Host& host, std::string pluginPath) : host_(host), pluginPath_(std::move(pluginPath)) {}

    // False with the exit status in `status` when the run must stop.
    bool run(const Step& step, int& status);

private:
    void printInfo();
    void printParam(std::int32_t index);
    void printRun(const char* how, std::int64_t before, std::int32_t frames);
    // False with the reason on stderr when the layout cannot be drawn.
    bool drawSkin(const std::string& path);

    // What the "silence", "impulse", "sine" and "noise" steps feed the inputs.
    enum class Signal { silence, impulse, sine, noise };
    void feed(std::vector<std::vector<float>>& channels, std::int32_t frames);

    mpchost::Host& host_;
    std::string pluginPath_;
    // Passed explicitly with each run, because the result line has to name the frame count. A
    // frame count given in a "run" or "realtime" step applies to that step alone.
    std::int32_t blockSize_ = kDefaultBlock;
    // A copy of the rate last given to the host, needed to work out the sine's phase step. It
    // starts at the same 44100 as the host's own default, so the two agree before any "rate" step.
    double rate_ = 44100.0;
    Signal signal_ = Signal::silence;
    double frequency_ = 0.0;
    double phase_ = 0.0;
    std::uint32_t noiseState_ = 1;
};

// Called by the host before each block that has no explicit inputs. The channels arrive zeroed,
// which is why silence can simply return and the impulse writes a single sample.
void Runner::feed(std::vector<std::vector<float>>& channels, std::int32_t frames) {
    // A negative count would become a huge unsigned number in the cast, so it is raised to zero
    // first.
    const auto count = static_cast<std::size_t>(std::max(frames, 0));
    switch (signal_) {
    case Signal::silence:
        return;
    case Signal::impulse:
        // One click at the start of the next block, then silence.
        for (auto& c : channels) {
            if (count > 0) c[0] = 1.0f;
        }
        signal_ = Signal::silence;
        return;
    case Signal::sine: {
        constexpr double kTwoPi = 2.0 * std::numbers::pi;
        // The step is worked out again for each block, so a "rate" change keeps the pitch. At
        // 44100 Hz, a 441 Hz sine moves a hundredth of a turn per sample and repeats every 100
        // samples.
        const double step = kTwoPi * frequency_ / rate_;
        for (std::size_t i = 0; i < count; ++i) {
            const auto x = static_cast<float>(0.5 * std::sin(phase_));
            for (auto& c : channels) c[i] = x;
            // The phase carries over to the next block, so the wave runs on without a click at the
            // boundary. Wrapping it keeps the number small, and with it the precision of long
            // runs.
            phase_ = std::fmod(phase_ + step, kTwoPi);
        }
        return;
    }
    case Signal::noise:
        // A fixed-seed generator, so a run repeats exactly.
        for (std::size_t i = 0; i < count; ++i) {
            for (auto& c : channels) {
                // Unsigned arithmetic wraps at 2^32, which the generator depends on. From the seed
                // 1 the first state is 1015568748, giving a sample of about -0.2635; values lie
                // between -0.5 and 0.5. Each channel draws its own number, so the channels differ
                // from one another and the sequence one channel gets depends on how many there
                // are.
                noiseState_ = noiseState_ * 1664525u + 1013904223u;
                c[i] = static_cast<float>(static_cast<double>(noiseState_) / 4294967296.0 - 0.5);
            }
        }
        return;
    }
}

// Mixes two sources: names, versions and category are asked for through the dispatcher, while ids,
// flags and counts are read straight from the AEffect. The effect pointer is not null here because
// run refuses steps on a closed plugin.
void Runner::printInfo() {
    mpc::AEffect* e = host_.effect();
    std::printf("name: %s\n", host_.effectName().c_str());
    std::printf("vendor: %s\n", host_.vendorString().c_str());
    std::printf("product: %s\n", host_.productString().c_str());
    std::printf("vendorVersion: %" PRId32 "\n", host_.vendorVersion());
    std::printf("uniqueID: %s (0x%08" PRIx32 ")\n", fourChars(e->uniqueID).c_str(),
                static_cast<std::uint32_t>(e->uniqueID));
    std::printf("flags: 0x%" PRIx32 "\n", static_cast<std::uint32_t>(e->flags));
    std::printf("numParams: %" PRId32 "\n", e->numParams);
    std::printf("numPrograms: %" PRId32 "\n", e->numPrograms);
    std::printf("numInputs: %" PRId32 "\n", e->numInputs);
    std::printf("numOutputs: %" PRId32 "\n", e->numOutputs);
    std::printf("initialDelay: %" PRId32 "\n", e->initialDelay);
    std::printf("category: %" PRIdPTR "\n", host_.dispatch(mpc::effGetPlugCategory));
    std::printf("vstVersion: %" PRIdPTR "\n", host_.dispatch(mpc::effGetVstVersion));
}

void Runner::printParam(std::int32_t index) {
    const std::string name = host_.paramName(index);
    const std::string display = host_.paramDisplay(index);
    const std::string label = host_.paramLabel(index);
    const float value = host_.getParameter(index);
    // The label brings its own trailing space, so a parameter without one does not leave a double
    // gap. A result looks like: param 3 "Gain" = "-6.0" dB (0.500000).
    std::printf("param %" PRId32 " \"%s\" = \"%s\" %s%s(%.6f)\n", index, name.c_str(),
                display.c_str(), label.c_str(), label.empty() ? "" : " ",
                static_cast<double>(value));
}

void Runner::printRun(const char* how, std::int64_t before, std::int32_t frames) {
    // The block count is the difference from the value taken before the run, as the host counts
    // over its whole life. takePeak also resets the peak it returns.
    std::printf("ran %" PRId64 " blocks of %" PRId32 " frames%s, peak %.6f\n",
                host_.blocksRun() - before, frames, how, static_cast<double>(host_.takePeak()));
}

bool Runner::drawSkin(const std::string& path) {
    std::string text;
    if (!vorn::readFile(path, text, kSkinLimit)) {
        std::fprintf(stderr, "mpchost: cannot read %s\n", path.c_str());
        return false;
    }
    vorn::Json root;
    std::string error;
    if (!vorn::Json::parse(text, root, &error)) {
        std::fprintf(stderr, "mpchost: %s is not valid JSON: %s\n", path.c_str(), error.c_str());
        return false;
    }
    const vorn::Json& tabs = root.get("pageData").get("tabs");
    if (!tabs.isArray()) {
        std::fprintf(stderr, "mpchost: %s has no pageData.tabs list\n", path.c_str());
        return false;
    }
    for (std::size_t t = 0; t < tabs.items().size(); ++t) {
        const vorn::Json& tab = tabs.items()[t];
        std::printf("tab %zu \"%s\"\n", t, tab.getString("tabName", "").c_str());
        for (const vorn::Json& control : tab.get("controls").items()) {
            const double param = control.getNumber("param", -1.0);
            const std::string name = control.getString("name", "");
            // A missing "param" reads as -1 and fails the range test, as does NaN, which makes
            // every comparison false. The range test must come first so that the cast to int32 is
            // valid; the cast then catches fractions, since 2.5 becomes 2 and no longer matches.
            if (!(param >= 0.0 && param < host_.numParams()) || param != static_cast<std::int32_t>(param)) {
                std::printf("  - \"%s\" (no parameter)\n", name.c_str());
                continue;
            }
            const auto index = static_cast<std::int32_t>(param);
            std::printf("  %" PRId32 " \"%s\" = \"%s\"\n", index, name.c_str(), host_.paramDisplay(index).c_str());
        }
    }
    return true;
}

// Compares the verb with each name in turn and prints the result. status is written only on
// failure, so main's initial 0 stands for a run in which each step succeeded.
bool Runner::run(const Step& step, int& status) {
    const std::string& v = step.verb;
    // After a "close" step the effect is gone, so any later step, even a second "close", ends the
    // run as a usage error.
    if (!host_.loaded()) {
        std::fprintf(stderr, "mpchost: the plugin is closed: %s\n", step.source.c_str());
        status = kExitUsage;
        return false;
    }
    // Neither helper checks its index or range; both lean on the verb's pattern having fixed the
    // count and limits during parsing.
    auto int32 = [&](std::size_t i) { return static_cast<std::int32_t>(step.ints[i]); };
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(step.ints[i]); };

    if (v == "info") {
        printInfo();
    } else if (v == "rate") {
        host_.setSampleRate(step.reals[0]);
        rate_ = step.reals[0];
        std::printf("rate: %g\n", step.reals[0]);
    } else if (v == "block") {
        blockSize_ = int32(0);
        host_.setBlockSize(blockSize_);
        std::printf("block: %" PRId32 "\n", blockSize_);
    } else if (v == "resume") {
        host_.resume();
        std::printf("resumed\n");
    } else if (v == "suspend") {
        host_.suspend();
        std::printf("suspended\n");
    } else if (v == "note" || v == "noteoff" || v == "midi") {
        std::uint8_t kind = 0, d1 = 0, d2 = 0;
        if (v == "note") {
            // The low four bits of the status byte are the channel, so both note steps play on the
            // first MIDI channel. Another channel needs the "midi" step, which takes the status
            // byte as typed.
            kind = 0x90, d1 = byte(1), d2 = byte(2);
        } else if (v == "noteoff") {
            kind = 0x80, d1 = byte(1);
        } else {
            kind = byte(1), d1 = byte(2), d2 = byte(3);
        }
        // This only queues the event. It reaches the plugin just before the next block, so a "run"
        // or "realtime" step has to follow for it to be heard.
        host_.queueMidi(int32(0), kind, d1, d2);
        std::printf("queued midi %" PRId32 " 0x%02x %u %u\n", int32(0), kind, d1, d2);
    } else if (v == "run") {
        const std::int32_t frames = step.ints.size() > 1 ? int32(1) : blockSize_;
        const std::int64_t before = host_.blocksRun();
        // The returned value is dropped on purpose: the call clears the peak left by earlier
        // blocks, so the printed one belongs to this run alone.
        host_.takePeak();
        host_.runBlocks(static_cast<int>(int32(0)), frames);
        printRun("", before, frames);
    } else if (v == "realtime") {
        // The seconds went into reals, so a frame count, if given, is the first integer here,
        // whereas in "run" it is the second.
        const std::int32_t frames = !step.ints.empty() ? int32(0) : blockSize_;
        const std::int64_t before = host_.blocksRun();
        host_.takePeak();
        host_.runRealtime(step.reals[0], frames);
        printRun(" in real time", before, frames);
    } else if (v == "tempo") {
        host_.transport.tempo = step.reals[0];
        std::printf("tempo: %g\n", step.reals[0]);
    } else if (v == "play" || v == "stop") {
        host_.transport.playing = v == "play";
        std::printf("transport: %s\n", v == "play" ? "playing" : "stopped");
    } else if (v == "notime" || v == "time") {
        host_.transport.available = v == "time";
        std::printf("time: %s\n", v == "time" ? "available" : "unavailable");
    } else if (v == "set") {
        host_.setParameter(int32(0), static_cast<float>(step.reals[0]));
        // Prints the value as typed, not as the plugin stored it; a "get" step shows what the
        // plugin reports.
        std::printf("set %" PRId32 " %.6f\n", int32(0), step.reals[0]);
    } else if (v == "get") {
        std::printf("param %" PRId32 " = %.6f\n", int32(0),
                    static_cast<double>(host_.getParameter(int32(0))));
    } else if (v == "text") {
        const bool accepted = host_.setParameterText(int32(0), step.rest);
        std::printf("text %" PRId32 ": %s\n", int32(0), accepted ? "accepted" : "refused");
    } else if (v == "param") {
        printParam(int32(0));
    } else if (v == "params") {
        for (std::int32_t i = 0; i < host_.numParams(); ++i) printParam(i);
    } else if (v == "program") {
        host_.setProgram(int32(0));
        // The number is asked from the plugin again after the change, so a program it did not
        // switch to shows up in the output.
        std::printf("program: %" PRId32 "\n", host_.program());
    } else if (v == "programs") {
        const std::int32_t current = host_.program();
        for (std::int32_t i = 0; i < host_.numPrograms(); ++i) {
            std::printf("program %" PRId32 " \"%s\"%s\n", i, host_.programName(i).c_str(),
                        i == current ? " *" : "");
        }
    } else if (v == "chunk") {
        std::printf("chunk: %zu bytes\n", host_.saveChunk().size());
    } else if (v == "save") {
        const std::vector<std::uint8_t> bytes = host_.saveChunk();
        if (!writeFile(step.rest, bytes)) {
            std::fprintf(stderr, "mpchost: cannot write %s\n", step.rest.c_str());
            status = kExitFailure;
            return false;
        }
        std::printf("saved %zu bytes to %s\n", bytes.size(), step.rest.c_str());
    } else if (v == "load") {
        std::vector<std::uint8_t> bytes;
        if (!readFile(step.rest, bytes)) {
            std::fprintf(stderr, "mpchost: cannot read %s\n", step.rest.c_str());
            status = kExitFailure;
            return false;
        }
        std::printf("load: %" PRIdPTR "\n", host_.loadChunk(bytes));
    } else if (v == "automation") {
        // The records are printed but not cleared here, so repeating the step lists the same
        // entries again. The same goes for "midiout".
        for (const mpchost::Automation& a : host_.automations) {
            std::printf("automate %" PRId32 " %.6f\n", a.index, static_cast<double>(a.value));
        }
    } else if (v == "midiout") {
        for (const mpchost::MidiMessage& m : host_.midiOut) {
            std::printf("midi-out %" PRId32 " 0x%02x %u %u\n", m.deltaFrames, m.status, m.data1,
                        m.data2);
        }
    } else if (v == "close") {
        host_.close();
        std::printf("closed\n");
    } else if (v == "skin") {
        if (!drawSkin(step.rest.empty() ? defaultSkinPath(pluginPath_) : step.rest)) {
            status = kExitFailure;
            return false;
        }
    } else if (v == "silence" || v == "impulse" || v == "sine" || v == "noise") {
        signal_ = v == "silence"   ? Signal::silence
                  : v == "impulse" ? Signal::impulse
                  : v == "sine"    ? Signal::sine
                                   : Signal::noise;
        // Only "sine" has an argument, so reals is empty for the other three and must not be read
        // for them. Each "sine" step restarts the wave at phase 0, while "noise" carries on from
        // where its generator stopped.
        if (signal_ == Signal::sine) {
            frequency_ = step.reals[0];
            phase_ = 0.0;
        }
        // Installed once, by the first signal step. Later ones only change signal_, which feed
        // looks at on each call.
        if (!host_.inputSource) {
            host_.inputSource = [this](std::vector<std::vector<float>>& channels, std::int32_t frames) {
                feed(channels, frames);
            };
        }
        if (signal_ == Signal::sine) {
            std::printf("input: sine %g Hz\n", frequency_);
        } else {
            std::printf("input: %s\n", v.c_str());
        }
    }
    // Keep our lines in order with whatever the plugin logs to stderr.
    std::fflush(stdout);
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: mpchost [--host-version N] [--no-callback] [--script FILE] PLUGIN.so "
                 "[STEP ...]\n");
    return kExitUsage;
}

}  // namespace

// Options end at the first argument without a leading "--", which is the plugin path, and whatever
// follows is a step. Script steps come before those from the command line.
int main(int argc, char** argv) {
    mpchost::Host host;
    std::string scriptPath;
    int arg = 1;
    for (; arg < argc; ++arg) {
        const std::string option = argv[arg];
        if (option == "--no-callback") {
            // This and the version answer are set while the options are read, because the plugin
            // may use the callback as soon as its entry function is called, inside load.
            host.passCallback = false;
        } else if (option == "--host-version" || option == "--script") {
            if (arg + 1 >= argc) return usage();
            const std::string value = argv[++arg];
            if (option == "--script") {
                scriptPath = value;
                continue;
            }
            const auto version = parseInteger(value);
            if (!version) return usage();
            // The value is not limited to real VST versions, so a test can also try zero or a
            // negative answer.
            host.versionAnswer = static_cast<std::intptr_t>(*version);
        } else if (option == "--") {
            // Skips the "--" itself, which lets a plugin path that begins with two dashes be given
            // after it.
            ++arg;
            break;
        } else if (option.starts_with("--")) {
            return usage();
        } else {
            break;
        }
    }
    if (arg >= argc) return usage();
    const std::string pluginPath = argv[arg++];

    std::vector<std::string> sources;
    if (!scriptPath.empty()) {
        std::ifstream script(scriptPath);
        if (!script) {
            std::fprintf(stderr, "mpchost: cannot read %s\n", scriptPath.c_str());
            return kExitUsage;
        }
        for (std::string line; std::getline(script, line);) {
            // getline strips only the newline, so a script with CRLF line ends would leave a
            // carriage return on the last word and make its number or file name wrong.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t first = line.find_first_not_of(" \t");
            // Blank lines and comment lines are dropped here because parseStep would refuse them.
            // A '#' counts only as the first visible character; later in a line it belongs to the
            // step.
            if (first == std::string::npos || line[first] == '#') continue;
            sources.push_back(line);
        }
    }
    for (; arg < argc; ++arg) sources.emplace_back(argv[arg]);

    // Check every step before the plugin is touched, so a typo late in a
    // script does not leave a half-run session behind.
    std::vector<Step> steps;
    for (const std::string& source : sources) {
        auto step = parseStep(source);
        if (!step) {
            std::fprintf(stderr, "mpchost: unknown step: %s\n", source.c_str());
            return kExitUsage;
        }
        steps.push_back(std::move(*step));
    }

    if (!host.load(pluginPath)) {
        std::fprintf(stderr, "mpchost: %s\n", host.error().c_str());
        return kExitFailure;
    }
    // Declared after the host, so it is destroyed first. No block runs between the end of the step
    // loop and that point.
    Runner runner(host, pluginPath);
    int status = 0;
    for (const Step& step : steps) {
        if (!runner.run(step, status)) break;
    }
    std::fflush(stdout);
    // A "close" step may already have closed the plugin, hence the test. This is also reached
    // after a failed step, since the loop breaks out instead of returning.
    if (host.loaded()) host.close();
    return status;
}
