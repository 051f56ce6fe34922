/*
 * Looks up a drive id, runs the caller's eject step on the resolved path and logs the outcome; a
 * failed lookup is itself the result, so the step does not run and the warning carries the
 * lookup's error.
 */
#include "desktop/drives/eject.h"

#include "desktop/base/log.h"
#include "desktop/drives/drive_list.h"

namespace velmora::drives {

Result<void> eject_resolved_with(std::string_view id, const std::function<Result<void>(const std::string& path)>& body) {
  const auto path = resolve_drive(id);
  const Result<void> result = path ? body(*path) : Result<void>(std::unexpected(path.error()));
  if (result) {
    logging::info(log_target, "ejected", {logging::text("span", "eject"), logging::text("drive", id)});
  } else {
    logging::warn(log_target, "eject failed",
                  {logging::text("span", "eject"), logging::text("drive", id),
                   logging::text("error", result.error().message)});
  }
  return result;
}

}  // namespace velmora::drives
