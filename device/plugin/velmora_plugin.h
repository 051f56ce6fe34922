// Velmora, the device plugin: a silent VST2 instrument whose 53 parameters
// are the MPC screen. Display texts come from the shared vorn::Manager;
// parameter writes become requests in the Manager's exchange fields; the
// audio callback copies the Manager's screen outputs into the controls.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "plugins/framework/plugin.h"

namespace vorn {
class Manager;
}

inline constexpr std::int32_t kVelmoraControls = 53;

// Control indices the code refers to by name.
enum VelmoraControl : std::int32_t {
    kCtlVersion = 0,
    kCtlTarget = 7,
    kCtlCheck = 8,
    kCtlUpdateAll = 9,
    kCtlRestart = 10,
    kCtlWeb = 11,
    kCtlPrev = 21,
    kCtlNext = 22,
    kCtlInstall = 23,
    kCtlRemove = 24,
    kCtlRow = 25,
    kCtlRowText0 = 26,
    kCtlRowState0 = 33,
    kCtlPage = 40,
    kCtlPicture = 41,
    kCtlRowPicture0 = 42,
    kCtlList = 49,
    kCtlLicence = 50,
    kCtlPadX = 51,
    kCtlPadY = 52,
};

class Velmora final : public mpc::Plugin {
public:
    Velmora();
    ~Velmora() override;

    void process(const mpc::ProcessContext& context) override;
    void parameterChanged(std::int32_t index, float plain) override;
    bool formatParameter(std::int32_t index, std::string& text, float plain) override;

    // The plugin's own change of a control, told to the host.
    void setScreenParameter(std::int32_t index, float plain);
    // Moves pending control changes into the Manager's input fields.
    void forwardPendingControls();
    // effMainsChanged(on): takes the Manager on the first call and copies the
    // Web Access and Install To settings into their controls.
    void switchOn();

    static bool isDisplayOnly(std::int32_t index);
    static bool isDisplayText(std::int32_t index);

    std::atomic<vorn::Manager*> manager{nullptr};
    std::int64_t samplesSincePublish = 0;
    std::int32_t lastGeneration = 0;
    bool nudge = false;
    std::array<std::int64_t, kVelmoraControls> lastPressTime{};
    std::array<std::atomic<float>, kVelmoraControls> echoValue;
    std::array<std::atomic<bool>, kVelmoraControls> pendingFlag;
    std::array<std::atomic<float>, kVelmoraControls> pendingValue;
    // Written on the host's parameter thread, read by the audio thread.
    std::atomic<std::int64_t> lastListTouchTime{0};

    // Loads of programs and chunks in progress, in every instance of the process.
    static std::atomic<std::int32_t> programLoadDepth;
    // The monotonic millisecond clock; tests put their own in.
    static std::atomic<std::int64_t (*)()> clock;
};

// VSTPluginMain's work, callable in-process.
mpc::AEffect* velmoraMain(mpc::HostCallback host);
// The dispatcher in front of the framework's.
std::intptr_t vstDispatcherFront(mpc::AEffect* effect, std::int32_t opcode, std::int32_t index, std::intptr_t value,
                                 void* ptr, float opt);
