/*
 * Builds the JSON payloads of progress events and limits how often they go out. Each operation's
 * function decides whether its report is forced, and ProgressEmitter::report() drops unforced ones
 * that come too soon. The download from several threads and the build hold their emitter's mutex
 * through the whole call, since the emitter has no lock of its own.
 */
#include "desktop/base/progress.h"

#include <fmt/format.h>

#include "desktop/base/error.h"
#include "desktop/base/log.h"

namespace velmora::progress {
namespace {

constexpr std::chrono::milliseconds kInterval{50};

std::string transfer_payload(const TransferProgress& p) {
  // Leaves the object open, as {"done":5, for write_total to add its member after a comma.
  std::string out = fmt::format(R"({{"done":{})", p.done);
  write_total(out, true, p.total);
  out += '}';
  return out;
}

// 0 of 100 and 100 of 100 are forced, 40 of 100 is not.
bool transfer_forced(const TransferProgress& p) { return p.done == 0 || (p.total && p.done == *p.total); }

}  // namespace

std::string_view build_step_text(BuildStep step) {
  switch (step) {
    case BuildStep::Download: return "download";
    case BuildStep::Unpack: return "unpack";
    case BuildStep::Toolchain: return "toolchain";
    case BuildStep::CompileArm32: return "compile_arm32";
    case BuildStep::CompileArm64: return "compile_arm64";
    case BuildStep::Package: return "package";
    case BuildStep::Check: return "check";
  }
  return "download";
}

ProgressEmitter::ProgressEmitter(shell::App& app, std::string event, const shell::Clock& clock)
    : app_(app), event_(std::move(event)), clock_(clock) {}

void ProgressEmitter::report(bool forced, const std::string& payload) {
  auto now = clock_.now();
  // After an event at 0 ms, an unforced one at 30 ms is discarded, not queued, and one at 50 ms
  // goes out. Forced events restart the interval as well.
  if (!forced && last_sent_ && now - *last_sent_ < kInterval) return;
  // Noted before sending, so a send that fails still counts for the 50 ms rule.
  last_sent_ = now;
  if (auto sent = app_.emit(event_, payload); !sent) {
    logging::debug(logging::targets::commands, "could not send a progress event",
                   {logging::text("event", event_), logging::display("error", sent.error())});
  }
}

void write_total(std::string& out, bool member_precedes, std::optional<std::uint64_t> total) {
  if (member_precedes) out += ',';
  out += R"("total":)";
  out += total ? std::to_string(*total) : "null";
}

void download_progress(ProgressEmitter& emitter, const TransferProgress& p) {
  emitter.report(transfer_forced(p), transfer_payload(p));
}

void fetch_release_progress(SharedEmitter& shared, const TransferProgress& p) {
  // Held through the send, so threads neither race on last_sent_ nor overtake each other between
  // check and send.
  std::lock_guard lock(shared.mutex);
  shared.emitter.report(transfer_forced(p), transfer_payload(p));
}

void scan_progress(ProgressEmitter& emitter, const ScanProgress& p) {
  emitter.report(p.done == 0 || p.done == p.total,
                 fmt::format(R"({{"pass":{},"done":{},"total":{}}})", p.pass, p.done, p.total));
}

void upload_progress(ProgressEmitter& emitter, std::uint64_t sent, std::uint64_t total) {
  emitter.report(sent == 0 || sent == total, fmt::format(R"({{"sent":{},"total":{}}})", sent, total));
}

void install_progress(ProgressEmitter& emitter, std::optional<InstallPhase>& last_phase, const InstallProgress& p) {
  // Compared before it is overwritten. An empty last_phase differs from any phase, so an
  // operation's first report is forced.
  bool phase_changed = last_phase != p.phase;
  last_phase = p.phase;
  emitter.report(phase_changed || p.done == p.total,
                 fmt::format(R"({{"done":{},"total":{},"phase":"{}"}})", p.done, p.total,
                             p.phase == InstallPhase::Copy ? "copy" : "verify"));
}

void build_progress(BuildEmitter& build, const BuildProgress& p) {
  std::lock_guard lock(build.mutex);
  bool phase_changed = build.last_phase != p.phase;
  build.last_phase = p.phase;
  std::string out = fmt::format(R"({{"phase":"{}")", build_step_text(p.phase));
  if (p.percent) out += fmt::format(R"(,"percent":{})", *p.percent);
  // Build output may hold quotes or bytes that are not UTF-8, so the line goes through json_text,
  // which also adds the quotes around it.
  if (p.line) out += R"(,"line":)" + json_text(nlohmann::json(*p.line));
  out += '}';
  // An absent percent compares unequal to 100 and so forces nothing.
  build.emitter.report(phase_changed || p.line.has_value() || p.percent == 100, out);
}

}  // namespace velmora::progress
