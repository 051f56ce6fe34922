// Progress events of long operations: at most one event per 50 ms for each
// operation, but never dropping a beginning, an end, a change of phase or a
// line of build output.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/base/app.h"

namespace velmora::progress {

struct TransferProgress {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
};

struct ScanProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint8_t pass = 1;
};

enum class InstallPhase : std::uint8_t { Copy, Verify };

struct InstallProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  InstallPhase phase = InstallPhase::Copy;
};

enum class BuildStep : std::uint8_t { Download, Unpack, Toolchain, CompileArm32, CompileArm64, Package, Check };
std::string_view build_step_text(BuildStep step);

struct BuildProgress {
  BuildStep phase = BuildStep::Download;
  std::optional<std::uint8_t> percent;
  std::optional<std::string> line;
};

// One running operation's reporter. Not shared between threads; the build
// and the GitHub download use the locked forms below.
class ProgressEmitter {
 public:
  ProgressEmitter(shell::App& app, std::string event, const shell::Clock& clock = shell::steady_clock());

  const std::string& event() const { return event_; }
  // Sends the payload unless it is unforced and within 50 ms of the last
  // event sent. A failed send is logged and still counts as sent.
  void report(bool forced, const std::string& payload);

 private:
  shell::App& app_;
  std::string event_;
  const shell::Clock& clock_;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

// The GitHub download's emitter, reported to from several threads.
struct SharedEmitter {
  std::mutex mutex;
  ProgressEmitter emitter;
};

// The build's emitter with its last phase, reported to from several threads.
struct BuildEmitter {
  std::mutex mutex;
  ProgressEmitter emitter;
  std::optional<BuildStep> last_phase;
};

// "app-update-progress" or "download-progress": {"done","total"}.
void download_progress(ProgressEmitter& emitter, const TransferProgress& p);
void fetch_release_progress(SharedEmitter& shared, const TransferProgress& p);
// "scan-progress": {"pass","done","total"}.
void scan_progress(ProgressEmitter& emitter, const ScanProgress& p);
// "upload-progress": {"sent","total"}.
void upload_progress(ProgressEmitter& emitter, std::uint64_t sent, std::uint64_t total);
// "install-progress": {"done","total","phase"}; `last_phase` is the
// caller's, read and updated.
void install_progress(ProgressEmitter& emitter, std::optional<InstallPhase>& last_phase, const InstallProgress& p);
// "build-progress": {"phase"[,"percent"][,"line"]}.
void build_progress(BuildEmitter& build, const BuildProgress& p);

// Appends "total":N or "total":null, with a comma first when a member precedes it.
void write_total(std::string& out, bool member_precedes, std::optional<std::uint64_t> total);

}  // namespace velmora::progress
