// The application's configuration, fixed at build time: the package facts
// (package_facts.h), the one window, the content policy, the page's
// facilities and the embedded front end.
#pragma once

#include <string_view>

#include "desktop/base/package_facts.h"
#include "desktop/shell/assets.h"

namespace velmora::main {

// Every HTML answer carries this policy. Both doors reach their bridge on
// the page's own origin, hence connect-src 'self'.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' https:; style-src 'self'; script-src 'self'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = kProductName;
  std::string_view page = "/index.html";
  int width = 1180;
  int height = 780;
  int min_width = 960;
  int min_height = 640;
};

// The five things the page may use besides the commands.
enum class Facility { DialogOpen, DialogSave, Listen, Unlisten, OpenUrl };

struct Context {
  WindowConfig window;
  std::string_view content_security_policy = kContentSecurityPolicy;
  const shell::AssetTable* front_end = nullptr;
  const shell::AssetTable* shell_files = nullptr;
};

// Called once, on the short-lived context thread.
Context generate_context();

}  // namespace velmora::main
