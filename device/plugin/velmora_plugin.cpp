// The device plugin's VST side: the 53 screen controls, the dispatcher front,
// and the lock-free hand-over of presses and screen updates to and from the
// Manager. Nothing thrown here may reach the host.
#include "device/plugin/velmora_plugin.h"

#include <cmath>
#include <cstring>
#include <exception>

#include "device/core/clock.h"
#include "device/core/velmora_version.h"
#include "device/plugin/manager.h"

namespace {

using mpc::ParamDesc;

constexpr float kNoEcho = -1e30f;
constexpr std::int64_t kPressDebounce = 700;
constexpr std::int64_t kListTouchQuiet = 601;
constexpr double kPublishEvery = 0.1;
constexpr double kRefreshEvery = 2.0;
constexpr std::int32_t kNoPicture = 81;
constexpr std::size_t kDisplayLimit = 95;

std::int64_t systemClock() { return vorn::nowMillis(); }

std::string versionText() { return "v" + std::string(vorn::kVelmoraVersion); }

ParamDesc textControl(const char* id, const char* name) {
    ParamDesc d = mpc::makeIntParam(id, name, "", 0.0f, 1.0f, 0.0f);
    d.automatable = false;
    return d;
}

ParamDesc button(const char* id, const char* name) {
    ParamDesc d = mpc::makeBoolParam(id, name, false);
    d.decimals = 2;
    d.automatable = false;
    return d;
}

ParamDesc picture(const std::string& id, const std::string& name) {
    ParamDesc d = mpc::makeIntParam(id, name, "", 0.0f, 81.0f, 81.0f);
    d.automatable = false;
    return d;
}

ParamDesc intControl(const char* id, const char* name, float maxValue) {
    ParamDesc d = mpc::makeIntParam(id, name, "", 0.0f, maxValue, 0.0f);
    d.automatable = false;
    return d;
}

ParamDesc floatControl(const char* id, const char* name, float defaultValue, std::int32_t decimals) {
    ParamDesc d = mpc::makeFloatParam(id, name, "", 0.0f, 1.0f, defaultValue, decimals);
    d.automatable = false;
    return d;
}

bool isButton(std::int32_t index) {
    return index == kCtlCheck || index == kCtlUpdateAll || index == kCtlRestart ||
           (index >= kCtlPrev && index <= kCtlRemove);
}

float clamp01(float x) { return x > 1.0f ? 1.0f : (x >= 0.0f ? x : 0.0f); }

std::int32_t roundToInt(float x) { return std::isfinite(x) ? static_cast<std::int32_t>(std::lround(x)) : 0; }

// The input controls in index order.
constexpr std::int32_t kInputControls[] = {kCtlTarget, kCtlCheck, kCtlUpdateAll, kCtlRestart, kCtlWeb,
                                           kCtlPrev,   kCtlNext,  kCtlInstall,   kCtlRemove,  kCtlRow,
                                           kCtlList,   kCtlPadX,  kCtlPadY};

// The display text controls the audio callback nudges at every publish.
constexpr std::int32_t kDisplayTexts[] = {0,  1,  2,  3,  4,  5,  6,  12, 13, 14, 15, 16, 17, 18, 19, 20,
                                          26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 50};

struct DepthGuard {
    DepthGuard() { Velmora::programLoadDepth.fetch_add(1); }
    ~DepthGuard() { Velmora::programLoadDepth.fetch_sub(1); }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

std::atomic<std::int32_t> Velmora::programLoadDepth{0};
std::atomic<std::int64_t (*)()> Velmora::clock{systemClock};

Velmora::Velmora() {
    name = "Velmora";
    vendor = "OLVOMPC";
    uniqueId = mpc::fourCC("OvVe");
    version = vorn::kVelmoraVersionNumber;
    isSynth = true;
    numInputs = 0;
    numOutputs = 2;
    for (std::int32_t k = 0; k < kVelmoraControls; ++k) {
        echoValue[static_cast<std::size_t>(k)].store(kNoEcho);
        pendingFlag[static_cast<std::size_t>(k)].store(false);
        pendingValue[static_cast<std::size_t>(k)].store(0.0f);
    }

    addParameter(textControl("vorn", "Velmora"));
    addParameter(textControl("status", "Status"));
    addParameter(textControl("progress", "Progress"));
    addParameter(textControl("web", "Web Page"));
    addParameter(textControl("pin", "PIN"));
    addParameter(textControl("updates", "Updates"));
    addParameter(textControl("installed", "Installed"));
    addParameter(intControl("target", "Install To", 7.0f));
    addParameter(button("check", "Check"));
    addParameter(button("updall", "Update All"));
    addParameter(button("restart", "Restart MPC"));
    ParamDesc webOn = mpc::makeBoolParam("webon", "Web Access", true);
    webOn.decimals = 2;
    webOn.automatable = false;
    addParameter(webOn);
    addParameter(textControl("bplugin", "Plugin"));
    addParameter(textControl("bdetails", "Details"));
    addParameter(textControl("bpos", "Item"));
    addParameter(textControl("bstate", "State"));
    addParameter(textControl("babout", "About"));
    addParameter(textControl("babout2", "Continued"));
    addParameter(textControl("bversion", "Latest"));
    addParameter(textControl("bsource", "Catalog"));
    addParameter(textControl("bhint", "Next Step"));
    addParameter(button("bprev", "Prev"));
    addParameter(button("bnext", "Next"));
    addParameter(button("binstall", "Install"));
    addParameter(button("bremove", "Remove"));
    addParameter(intControl("bsel", "Row", 7.0f));
    for (int k = 0; k < vorn::kVisibleRows; ++k) {
        const std::string n = std::to_string(k);
        const std::string label = std::to_string(k + 1);
        addParameter(textControl(("brow" + n).c_str(), ("Row " + label).c_str()));
    }
    for (int k = 0; k < vorn::kVisibleRows; ++k) {
        const std::string n = std::to_string(k);
        const std::string label = std::to_string(k + 1);
        addParameter(textControl(("brinfo" + n).c_str(), ("Row State " + label).c_str()));
    }
    addParameter(textControl("bpage", "Page"));
    addParameter(picture("bthumb", "Picture"));
    for (int k = 0; k < vorn::kVisibleRows; ++k) {
        addParameter(picture("brthumb" + std::to_string(k), "Row Picture " + std::to_string(k + 1)));
    }
    addParameter(floatControl("bscroll", "List", 1.0f, 2));
    addParameter(textControl("blicense", "Licence"));
    addParameter(floatControl("bpadx", "List X", 0.0f, 3));
    addParameter(floatControl("bpady", "List Y", 0.0f, 3));
}

Velmora::~Velmora() {
    if (manager.exchange(nullptr, std::memory_order_acq_rel) != nullptr) {
        try {
            vorn::Manager::release();
        } catch (...) {
        }
    }
}

bool Velmora::isDisplayOnly(std::int32_t index) {
    return (index >= 0 && index <= 6) || (index >= 12 && index <= 20) || (index >= 26 && index <= 48) ||
           index == kCtlLicence;
}

bool Velmora::isDisplayText(std::int32_t index) { return isDisplayOnly(index) && !(index >= 41 && index <= 48); }

void Velmora::switchOn() {
    if (manager.load(std::memory_order_acquire) != nullptr) return;
    vorn::Manager* shared = nullptr;
    try {
        shared = vorn::Manager::acquire();
    } catch (...) {
        return;  // the screen keeps "Starting..."
    }
    manager.store(shared, std::memory_order_release);
    bool webOn = true;
    std::int32_t targetEntry = 0;
    try {
        webOn = shared->webEnabled();
        targetEntry = shared->targetIndex();
    } catch (...) {
    }
    DepthGuard guard;
    const std::pair<std::int32_t, float> settings[] = {{kCtlWeb, webOn ? 1.0f : 0.0f},
                                                       {kCtlTarget, static_cast<float>(targetEntry)}};
    for (const auto& [index, plain] : settings) {
        const ParamDesc& d = params[static_cast<std::size_t>(index)];
        const float n = clamp01(d.toNormalized(plain));
        cells[static_cast<std::size_t>(index)]->store(n, std::memory_order_relaxed);
        parameterChanged(index, d.toPlain(n));
    }
}

void Velmora::process(const mpc::ProcessContext& context) {
    vorn::Manager* shared = manager.load(std::memory_order_acquire);
    if (shared == nullptr) return;
    samplesSincePublish += context.frames;
    const double rate = std::isfinite(context.sampleRate) && context.sampleRate > 0.0 ? context.sampleRate : 44100.0;
    const double elapsed = static_cast<double>(samplesSincePublish) / rate;
    if (elapsed < kPublishEvery) return;
    const std::int32_t generation = shared->screenGeneration.load(std::memory_order_acquire);
    if (elapsed < kRefreshEvery && generation == lastGeneration) return;
    lastGeneration = generation;
    samplesSincePublish = 0;

    const std::int32_t row = shared->selectedRow.load(std::memory_order_relaxed);
    const std::int32_t wantedRow = row < 0 ? 7 : row;
    if (wantedRow != roundToInt(plainValue(kCtlRow))) setScreenParameter(kCtlRow, static_cast<float>(wantedRow));

    if (shared->padReset.exchange(false, std::memory_order_acq_rel)) setScreenParameter(kCtlPadX, 0.0f);

    const std::int32_t selected = shared->selectedPicture.load(std::memory_order_relaxed);
    const std::int32_t wantedPicture = selected < 0 ? kNoPicture : selected;
    if (wantedPicture != roundToInt(plainValue(kCtlPicture))) {
        setScreenParameter(kCtlPicture, static_cast<float>(wantedPicture));
    }
    for (std::int32_t k = 0; k < vorn::kVisibleRows; ++k) {
        const std::int32_t p = shared->rowPictures[static_cast<std::size_t>(k)].load(std::memory_order_relaxed);
        const std::int32_t wanted = p < 0 ? kNoPicture : p;
        if (wanted != roundToInt(plainValue(kCtlRowPicture0 + k))) {
            setScreenParameter(kCtlRowPicture0 + k, static_cast<float>(wanted));
        }
    }

    const float wantedList =
        1.0f - static_cast<float>(shared->scrollPosition.load(std::memory_order_relaxed)) / 10000.0f;
    if (std::fabs(wantedList - plainValue(kCtlList)) > 0.002f &&
        clock.load(std::memory_order_relaxed)() - lastListTouchTime.load(std::memory_order_relaxed) >=
            kListTouchQuiet) {
        setScreenParameter(kCtlList, wantedList);
    }

    // Every display text control changes at every publish, so the host asks
    // for each text again; their values carry nothing.
    nudge = !nudge;
    const float value = nudge ? 0.001f : 0.0f;
    for (const std::int32_t index : kDisplayTexts) {
        cells[static_cast<std::size_t>(index)]->store(value, std::memory_order_relaxed);
        parameterChanged(index, params[static_cast<std::size_t>(index)].toPlain(value));
        if (hostCallback != nullptr && effect != nullptr) {
            hostCallback(effect, mpc::audioMasterAutomate, index, 0, nullptr, value);
        }
    }
}

void Velmora::setScreenParameter(std::int32_t index, float plain) {
    if (index < 0 || index >= parameterCount()) return;
    const auto k = static_cast<std::size_t>(index);
    const ParamDesc& d = params[k];
    echoValue[k].store(d.toPlain(d.toNormalized(plain)));
    const float n = clamp01(d.toNormalized(plain));
    cells[k]->store(n, std::memory_order_relaxed);
    parameterChanged(index, d.toPlain(n));
    echoValue[k].store(kNoEcho);
    if (hostCallback != nullptr && effect != nullptr) {
        hostCallback(effect, mpc::audioMasterAutomate, index, 0, nullptr, n);
    }
}

void Velmora::parameterChanged(std::int32_t index, float plain) {
    if (index < 0 || index >= kVelmoraControls) return;
    if (programLoadDepth.load() > 0 || isDisplayOnly(index)) return;
    const auto k = static_cast<std::size_t>(index);
    if (plain == echoValue[k].load()) return;  // our own change coming back
    if (index == kCtlList) lastListTouchTime.store(clock.load()(), std::memory_order_relaxed);
    if (isButton(index)) {
        if (plain < 0.5f) return;
        const std::int64_t now = clock.load()();
        if (now - lastPressTime[k] < kPressDebounce) return;
        lastPressTime[k] = now;
    }
    pendingValue[k].store(plain, std::memory_order_release);
    pendingFlag[k].store(true, std::memory_order_release);
    forwardPendingControls();
}

void Velmora::forwardPendingControls() {
    vorn::Manager* shared = manager.load(std::memory_order_acquire);
    if (shared == nullptr) return;  // the changes wait for the Manager
    for (const std::int32_t index : kInputControls) {
        const auto k = static_cast<std::size_t>(index);
        if (!pendingFlag[k].exchange(false, std::memory_order_acq_rel)) continue;
        const float x = pendingValue[k].load(std::memory_order_acquire);
        switch (index) {
            case kCtlTarget:
                shared->targetRequest.store(roundToInt(x));
                break;
            case kCtlCheck:
                shared->pressedButtons.fetch_or(1);
                break;
            case kCtlUpdateAll:
                shared->pressedButtons.fetch_or(2);
                break;
            case kCtlRestart:
                shared->pressedButtons.fetch_or(4);
                break;
            case kCtlWeb:
                shared->webRequest.store(x >= 0.5f ? 1 : 0);
                break;
            case kCtlPrev:
                shared->pressedButtons.fetch_or(8);
                break;
            case kCtlNext:
                shared->pressedButtons.fetch_or(16);
                break;
            case kCtlInstall:
                shared->pressedButtons.fetch_or(32);
                break;
            case kCtlRemove:
                shared->pressedButtons.fetch_or(64);
                break;
            case kCtlRow:
                shared->rowRequest.store(roundToInt(x));
                break;
            case kCtlList:
                shared->scrollRequest.store(static_cast<std::int32_t>((1.0f - clamp01(x)) * 10000.0f + 0.5f));
                break;
            default:  // either pad control: a touch at the Y position
                shared->padPosition.store(
                    static_cast<std::int32_t>(clamp01(plainValue(kCtlPadY)) * 10000.0f + 0.5f));
                shared->gestureCount.fetch_add(1, std::memory_order_release);
                break;
        }
    }
}

bool Velmora::formatParameter(std::int32_t index, std::string& text, float) {
    if (index == kCtlVersion) {
        text = versionText();
        return true;
    }
    vorn::Manager* shared = manager.load(std::memory_order_acquire);
    if (shared == nullptr) {
        if (!isDisplayText(index)) return false;
        text = "Starting...";
        return true;
    }
    if (index >= 1 && index <= 7) {
        const vorn::ScreenStatus status = shared->screenStatus();
        const std::string* fields[] = {&status.status,  &status.progress,  &status.web,   &status.pin,
                                       &status.updates, &status.installed, &status.target};
        text = *fields[index - 1];
        return true;
    }
    if (index == kCtlCheck || index == kCtlUpdateAll || index == kCtlPrev || index == kCtlNext ||
        index == kCtlInstall) {
        text = "Tap";
        return true;
    }
    if (index == kCtlRestart || index == kCtlRemove) {
        text = "Tap twice";
        return true;
    }
    if (index == kCtlWeb) {
        text = shared->webEnabled() ? "On" : "Off";
        return true;
    }
    if ((index >= 12 && index <= 20) || (index >= kCtlRow && index <= kCtlPage) || index == kCtlLicence) {
        const vorn::ScreenPage page = shared->screenPage();
        switch (index) {
            case 12: text = page.name; break;
            case 13: text = page.details; break;
            case 14: text = page.position; break;
            case 15: text = page.state; break;
            case 16: text = page.about; break;
            case 17: text = page.aboutMore; break;
            case 18: text = page.latest; break;
            case 19: text = page.catalog; break;
            case 20: text = page.hint; break;
            case kCtlRow:
                text = page.selectedRow >= 0 && page.selectedRow < vorn::kVisibleRows
                           ? page.rows[static_cast<std::size_t>(page.selectedRow)]
                           : "-";
                break;
            case kCtlPage: text = page.page; break;
            case kCtlLicence: text = page.licence; break;
            default:
                if (index >= kCtlRowText0 && index < kCtlRowState0) {
                    text = page.rows[static_cast<std::size_t>(index - kCtlRowText0)];
                } else {
                    text = page.rowStates[static_cast<std::size_t>(index - kCtlRowState0)];
                }
                break;
        }
        return true;
    }
    return false;
}

namespace {

void copyDisplay(void* ptr, const std::string& text) {
    const std::size_t n = text.size() < kDisplayLimit ? text.size() : kDisplayLimit;
    std::memcpy(ptr, text.data(), n);
    static_cast<char*>(ptr)[n] = '\0';
}

}  // namespace

std::intptr_t vstDispatcherFront(mpc::AEffect* effect, std::int32_t opcode, std::int32_t index, std::intptr_t value,
                                 void* ptr, float opt) {
    auto* plugin = effect == nullptr ? nullptr : static_cast<Velmora*>(static_cast<mpc::Plugin*>(effect->object));
    try {
        switch (opcode) {
            case mpc::effSetProgram:
            case mpc::effSetChunk: {
                // Restored control values reach the cells, never the Manager.
                DepthGuard guard;
                return mpc::vstDispatcher(effect, opcode, index, value, ptr, opt);
            }
            case mpc::effGetParamDisplay:
                if (index >= 0 && ptr != nullptr && plugin != nullptr && index < plugin->parameterCount()) {
                    copyDisplay(ptr, plugin->parameterDisplay(index));
                }
                return 0;
            case mpc::effMainsChanged:
                if (value == 0) break;
                if (plugin != nullptr) {
                    plugin->resume();
                    plugin->switchOn();
                }
                return 0;
            default:
                break;
        }
    } catch (...) {
        return 0;
    }
    return mpc::vstDispatcher(effect, opcode, index, value, ptr, opt);
}

mpc::AEffect* velmoraMain(mpc::HostCallback host) {
    mpc::AEffect* effect = mpc::createEffect(host, []() -> mpc::Plugin* { return new Velmora(); });
    if (effect != nullptr) effect->dispatcher = vstDispatcherFront;
    return effect;
}
