// Parameter descriptors, value mapping, display texts and programs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "plugins/framework/plugin.h"

namespace mpc {
namespace {

// NaN maps to 0 so a mapping never produces a non-finite result from it.
float clamp01(float x) {
    if (x > 1.0f) return 1.0f;
    // NaN fails both comparisons and falls through to the final return, so the order and direction
    // of these tests matter.
    if (x >= 0.0f) return x;
    return 0.0f;
}

// Nearest integer, halves away from zero, kept inside the int range.
double roundAway(double x) {
    // NaN is the only value unequal to itself. It must be caught here because the range test below
    // would let it through.
    if (!(x == x)) return 0.0;
    double r = std::round(x);
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    // The limit keeps later casts to int defined even for huge or infinite input.
    return r < lo ? lo : (r > hi ? hi : r);
}

}  // namespace

// Maps the host's 0 to 1 position to the value the plugin works with, clamping first. Int, Choice
// and Bool snap to a step, so nearby positions share one plain value.
float ParamDesc::toPlain(float normalized) const {
    const double n = clamp01(normalized);
    const double lo = minValue;
    const double hi = maxValue;
    switch (kind) {
        case ParamKind::Int:
            // For a range of -12 to 12, a position of 0.625 gives -12 + 0.625 * 24 = 3.
            return static_cast<float>(roundAway(lo + n * (hi - lo)));
        case ParamKind::Choice: {
            // With fewer than two choices, index 0 is the only answer. Leaving early also keeps
            // size() - 1 from wrapping on an empty list.
            if (choices.size() < 2) return 0.0f;
            const double k = static_cast<double>(choices.size() - 1);
            // Four choices give k = 3, so a position of 0.5 becomes 1.5 and rounds away from zero
            // to choice 2.
            double v = roundAway(n * k);
            return static_cast<float>(v < 0 ? 0 : (v > k ? k : v));
        }
        case ParamKind::Bool:
            return n >= 0.5 ? 1.0f : 0.0f;
        case ParamKind::Float:
            break;
    }
    // Both ends must be positive for the ratio to make sense; otherwise the log request is ignored
    // and skew decides. From 20 to 20000, a position of 0.5 gives 20 * 1000^0.5, about 632.
    if (logScale && minValue > 0.0f && maxValue > 0.0f) {
        return static_cast<float>(lo * std::pow(hi / lo, n));
    }
    if (skew == 1.0f) return static_cast<float>(lo + n * (hi - lo));
    // A skew below 1 gives the low end more travel: with 0.5, position 0.5 becomes 0.5^2 = 0.25 of
    // the range.
    return static_cast<float>(lo + (hi - lo) * std::pow(n, 1.0 / static_cast<double>(skew)));
}

// Inverse of toPlain, and the two must change together: loadChunk compares their results, and
// plain values set by programs or text pass through here. Input beyond the range ends at the
// nearest limit.
float ParamDesc::toNormalized(float plain) const {
    switch (kind) {
        case ParamKind::Choice:
            if (choices.size() < 2) return 0.0f;
            return clamp01(static_cast<float>(static_cast<double>(plain) /
                                              static_cast<double>(choices.size() - 1)));
        case ParamKind::Bool:
            return plain >= 0.5f ? 1.0f : 0.0f;
        case ParamKind::Int:
        case ParamKind::Float:
            break;
    }
    // An empty range would divide by zero below.
    if (maxValue == minValue) return 0.0f;
    const double lo = minValue;
    const double hi = maxValue;
    double p = plain;
    // The range may run downwards, so the limits are sorted for clamping only. From 10 down to 0,
    // a plain 2.5 gives (2.5 - 10) / (0 - 10) = 0.75.
    const double smaller = lo < hi ? lo : hi;
    const double larger = lo < hi ? hi : lo;
    p = p < smaller ? smaller : (p > larger ? larger : p);
    const double h = (p - lo) / (hi - lo);
    if (kind == ParamKind::Int) return clamp01(static_cast<float>(h));
    if (logScale && minValue > 0.0f && maxValue > 0.0f) {
        return clamp01(static_cast<float>(std::log(p / lo) / std::log(hi / lo)));
    }
    if (skew == 1.0f) return clamp01(static_cast<float>(h));
    // Raising to skew undoes the 1 / skew power in toPlain: with skew 0.5, a quarter of the range
    // returns to position 0.5.
    return clamp01(static_cast<float>(std::pow(h, static_cast<double>(skew))));
}

ParamDesc makeFloatParam(const std::string& id, const std::string& name, const std::string& label,
                         float minValue, float maxValue, float defaultValue, std::int32_t decimals,
                         bool logScale) {
    ParamDesc desc;
    desc.kind = ParamKind::Float;
    desc.id = id;
    desc.name = name;
    desc.label = label;
    desc.minValue = minValue;
    desc.maxValue = maxValue;
    desc.defaultValue = defaultValue;
    desc.logScale = logScale;
    desc.decimals = decimals;
    return desc;
}

ParamDesc makeIntParam(const std::string& id, const std::string& name, const std::string& label,
                       float minValue, float maxValue, float defaultValue) {
    // Built as a float descriptor first and then switched in kind; the formatter prints an Int
    // without consulting decimals.
    ParamDesc desc = makeFloatParam(id, name, label, minValue, maxValue, defaultValue, 0);
    desc.kind = ParamKind::Int;
    return desc;
}

ParamDesc makeBoolParam(const std::string& id, const std::string& name, bool defaultOn) {
    ParamDesc desc;
    desc.kind = ParamKind::Bool;
    desc.id = id;
    desc.name = name;
    desc.minValue = 0.0f;
    desc.maxValue = 1.0f;
    desc.defaultValue = defaultOn ? 1.0f : 0.0f;
    return desc;
}

// Fills a descriptor in place and takes the strings out of labels, leaving the caller's vector
// empty. Scaling and display fields are reset too, so a descriptor used before carries nothing
// over from them.
void makeChoiceParam(ParamDesc& desc, const std::string& id, const std::string& name,
                     std::vector<std::string>& labels, std::int32_t defaultIndex) {
    desc.kind = ParamKind::Choice;
    desc.id = id;
    desc.name = name;
    desc.label.clear();
    desc.minValue = 0.0f;
    // Must be computed before the swap below empties labels. The empty case is separate because
    // size() - 1 would wrap.
    desc.maxValue = labels.empty() ? 0.0f : static_cast<float>(labels.size() - 1);
    desc.defaultValue = static_cast<float>(defaultIndex);
    desc.skew = 1.0f;
    desc.logScale = false;
    desc.decimals = 2;
    desc.automatable = true;
    desc.choices.clear();
    desc.choices.swap(labels);
}

std::string formatParameterValue(const ParamDesc& desc, float plain) {
    char buffer[64];
    switch (desc.kind) {
        case ParamKind::Int:
            std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(roundAway(plain)));
            return buffer;
        case ParamKind::Choice: {
            if (desc.choices.empty()) return {};
            const double last = static_cast<double>(desc.choices.size() - 1);
            double k = roundAway(plain);
            // Clamping makes the index valid for whatever value arrives, so with three labels a
            // plain 7 shows the last one.
            k = k < 0 ? 0 : (k > last ? last : k);
            return desc.choices[static_cast<std::size_t>(k)];
        }
        case ParamKind::Bool:
            return plain >= 0.5f ? "On" : "Off";
        case ParamKind::Float:
            break;
    }
    std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(desc.decimals),
                  static_cast<double>(plain));
    // A tiny negative value must not show as a negative zero.
    if (buffer[0] == '-' && std::strspn(buffer + 1, "0.") == std::strlen(buffer + 1)) {
        return buffer + 1;
    }
    return buffer;
}

// Appends to params and cells together, since the same index must address both. The returned index
// is the position the host uses, so the order of calls fixes the numbering.
std::int32_t Plugin::addParameter(const ParamDesc& desc) {
    params.push_back(desc);
    // Each atomic has its own allocation because atomics can't be moved when the vector grows.
    cells.push_back(std::make_unique<std::atomic<float>>(clamp01(desc.toNormalized(desc.defaultValue))));
    return static_cast<std::int32_t>(params.size()) - 1;
}

// Values are plain, not normalized, and are matched to parameters by position in setProgram.
void Plugin::addProgram(const std::string& programName, std::vector<float> values) {
    programs.push_back(Program{programName, std::move(values)});
}

float Plugin::normalizedValue(std::int32_t index) const {
    if (index < 0 || index >= parameterCount()) return 0.0f;
    // Relaxed order makes each single read whole but promises nothing about the order in which
    // changes to different parameters are seen.
    return cells[static_cast<std::size_t>(index)]->load(std::memory_order_relaxed);
}

float Plugin::plainValue(std::int32_t index) const {
    if (index < 0 || index >= parameterCount()) return 0.0f;
    return params[static_cast<std::size_t>(index)].toPlain(normalizedValue(index));
}

// Common path for changes from the host, programs and chunks. It doesn't check the index, so
// callers must. Cells stay within 0 to 1 because everything is clamped before the store.
bool Plugin::storeCell(std::int32_t index, float normalized) {
    if (!std::isfinite(normalized)) return false;
    const float n = clamp01(normalized);
    cells[static_cast<std::size_t>(index)]->store(n, std::memory_order_relaxed);
    // The hook runs after the store and gets the snapped value: on an Int from 0 to 10, a position
    // of 0.26 is kept as 0.26 but reported as 3.
    parameterChanged(index, params[static_cast<std::size_t>(index)].toPlain(n));
    return true;
}

void Plugin::setParameterNormalized(std::int32_t index, float normalized) {
    if (index < 0 || index >= parameterCount()) return;
    storeCell(index, normalized);
}

void Plugin::setParameterPlain(std::int32_t index, float plain) {
    if (index < 0 || index >= parameterCount()) return;
    if (!std::isfinite(plain)) return;
    storeCell(index, params[static_cast<std::size_t>(index)].toNormalized(plain));
}

void Plugin::setProgram(std::int32_t index) {
    if (index < 0 || programs.empty() || index >= static_cast<std::int32_t>(programs.size())) return;
    // Set before the loop, so parameterChanged already sees the new program.
    currentProgram = index;
    const Program& program = programs[static_cast<std::size_t>(index)];
    // A short program leaves the remaining parameters as they were, and surplus values are
    // ignored.
    const std::size_t count = std::min(program.values.size(), params.size());
    for (std::size_t j = 0; j < count; ++j) {
        const float plain = program.values[j];
        if (!std::isfinite(plain)) continue;
        storeCell(static_cast<std::int32_t>(j), params[j].toNormalized(plain));
    }
    stateChanged.store(true, std::memory_order_release);
}

std::string Plugin::parameterDisplay(std::int32_t index) {
    if (index < 0 || index >= parameterCount()) return {};
    const float plain = plainValue(index);
    std::string text;
    // The plugin's own formatter goes first; the standard text is used only when it returns false.
    if (formatParameter(index, text, plain)) return text;
    return formatParameterValue(params[static_cast<std::size_t>(index)], plain);
}

}  // namespace mpc
