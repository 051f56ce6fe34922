// The window on Windows: the serve door's page in Microsoft Edge as an app
// window with a profile of its own, started in a job object so that Edge
// ends with the app and Edge's end is the window's close. Without Edge the
// page opens in the default browser and the app serves until it is told to
// exit or no page has been open for 30 s. A second start opens the running
// copy's page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/serve_door.h"
#include "desktop/shell/shell.h"

namespace velmora::shell {

// Whether this is the only copy running with this data folder; a copy that
// is first stays marked for its life.
bool first_copy(const std::filesystem::path& data);
// A second start: opens the running copy's page (in its Edge window's
// browser, else the default browser); false when its address cannot be read
// within a few seconds.
bool open_running_copy(const std::filesystem::path& data, const std::optional<std::filesystem::path>& browser);

// msedge.exe from the App Paths key (the user's, then the machine's), else
// from the usual Program Files places; none when it is nowhere.
std::optional<std::filesystem::path> find_edge();

// The arguments that show `url` as an app window of the profile folder.
std::vector<std::wstring> edge_arguments(std::string_view url, const std::filesystem::path& profile);

// Shows the door's page with `browser` (Edge, or a test's stand-in) and runs
// the main loop until the app ends; a browser that cannot be started is
// replaced by the default browser. The profile is `profile`, or beside it
// "-1", "-2"... while another running app holds it. Returns the exit code.
int run_browser_window(Shell& shell, ServeDoor& door, const std::optional<std::filesystem::path>& browser,
                       const std::filesystem::path& profile);

}  // namespace velmora::shell
