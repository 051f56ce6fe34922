// The system's own words for a Windows error number.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::vornapi {

// FormatMessage's text without its line end; "error <n>" where the system
// has none.
std::string windows_error_text(std::uint32_t code);

}  // namespace velmora::vornapi
