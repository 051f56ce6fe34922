// inspect_package: checks a zip the user picked and describes it for the
// page. It only reads the file, so it takes no install lock.
#include <fmt/format.h>

#include "desktop/base/utf16.h"
#include "desktop/commands/dispatch.h"
#include "desktop/packages/package_check.h"

namespace velmora::commands {
namespace {

Answer inspect_package(shell::App&, const Args& args) {
  VELMORA_TAKE(path, args.text("path"));
  VELMORA_TAKE(mode, args.optional_text("mode"));
  if (mode && *mode != "cable" && *mode != "upload")
    return Error(ErrorCode::InvalidInput, fmt::format("unknown check mode \"{}\" (cable or upload)", *mode));
  auto inspection = package::check::check_package(shell::utf8_path(path), mode && *mode == "upload");
  if (!inspection) return std::move(inspection.error());
  return package::check::inspection_to_json(*inspection).dump(-1, ' ', false,
                                                              nlohmann::json::error_handler_t::replace);
}

const Command table[] = {
    {"inspect_package", false, inspect_package},
};

}  // namespace

std::span<const Command> package_commands() { return table; }

}  // namespace velmora::commands
