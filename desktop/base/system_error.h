// The system's own words for a Windows error code, in UTF-8.
#pragma once

#ifdef _WIN32
#include <string>

namespace velmora::shell {

// FormatMessageW's text for the code without its closing period and line
// end; "error <code>" when the system has no text for it.
std::string windows_error_text(unsigned long code);
// The same for the calling thread's last error.
std::string last_error_text();

}  // namespace velmora::shell
#endif
