/*
 * Finds the command for a call from the page, runs it and sends its answer back. A sync command
 * runs at once on the calling thread, and any other becomes a job on the shared blocking pool.
 * Both ways build the arguments from the payload, run the body behind the same exception guard and
 * turn the resulting variant into one kind of reply.
 */
#include "desktop/commands/dispatch.h"

#include <atomic>
#include <exception>

#include "desktop/base/blocking_pool.h"
#include "desktop/base/panic.h"
#include "desktop/commands/cable_ops.h"
#include "desktop/commands/catalog_commands.h"
#include "desktop/commands/catalog_sources.h"
#include "desktop/commands/device_link.h"
#include "desktop/commands/diagnostics_export.h"
#include "desktop/commands/drive_commands.h"
#include "desktop/commands/drive_state.h"
#include "desktop/commands/github_build.h"
#include "desktop/commands/github_commands.h"
#include "desktop/commands/included_packages.h"
#include "desktop/commands/install_commands.h"
#include "desktop/commands/network_diagnose.h"
#include "desktop/commands/scan.h"
#include "desktop/commands/settings.h"
#include "desktop/commands/system_pages.h"
#include "desktop/commands/update.h"
#include "desktop/commands/upload.h"

namespace velmora::commands {
namespace {

// Atomic, so the switch can be set on one thread while another looks up a command.
std::atomic<bool> test_commands_on{false};

// Searches the tables in the order listed, and the first match wins, so a repeated name would hide
// the later entry. The returned pointer is used after this call by pool jobs, so the tables behind
// the spans must outlive them.
const Command* find_command(std::string_view name) {
  for (const std::span<const Command> table : {sync_commands(), github_commands(), cache_clear_commands(),
                                               package_commands(), drive_commands(), catalog_source_commands(),
                                                 device_link_commands(), settings_commands(),
                                               install_commands(), drive_state_commands(), cable_commands(),
                                               upload_commands(), scan_commands(), included_package_commands(),
                                               system_page_commands(), diagnostics_commands(),
                                               network_diagnose_commands(), update_commands(), app_update_commands(),
                                               catalog_commands(), github_build_commands()}) {
    for (const auto& c : table) {
      if (c.name == name) return &c;
    }
  }
  if (test_commands_on) {
    for (const auto& c : test_commands()) {
      if (c.name == name) return &c;
    }
  }
  return nullptr;
}

}  // namespace

std::string ok_json(bool ok) { return ok ? R"({"ok":true})" : R"({"ok":false})"; }

void enable_test_commands(bool on) { test_commands_on = on; }

Answer run_blocking(const std::function<Answer()>& body) {
  try {
    return body();
  } catch (...) {
    // The panic line goes to the log first, then the caller hears of it.
    return Error(ErrorCode::Io, "internal error: " + logging::report_caught());
  }
}

// A string resolves the call and an Error fails it as a record. What remains is an ArgFailure,
// rejected with its bare text as a JSON string.
void send_answer(const Reply& reply, Answer answer) {
  if (auto* result = std::get_if<std::string>(&answer)) {
    reply.resolve(std::move(*result));
  } else if (auto* error = std::get_if<Error>(&answer)) {
    reply.fail(*error);
  } else {
    reply.reject(nlohmann::json(std::get<ArgFailure>(answer).text));
  }
}

bool invoke_handler(shell::App& app, Invocation invocation) {
  const Command* command = find_command(invocation.name);
  if (!command) return false;
  if (command->sync) {
    // Short by rule: they only format, log and take the task-list lock.
    Args args(command->name, invocation.payload);
    send_answer(invocation.reply, run_blocking([&] { return command->body(app, args); }));
    return true;
  }
  // The invocation moves into the job, so its payload and reply outlive this call, and Args is
  // built there from the moved payload. The app is held by reference and must outlive the job.
  // Returning true means the call was accepted, not that it has finished.
  shell::BlockingPool::shared().submit([&app, command, call = std::move(invocation)] {
    Args args(command->name, call.payload);
    send_answer(call.reply, run_blocking([&] { return command->body(app, args); }));
  });
  return true;
}

}  // namespace velmora::commands
