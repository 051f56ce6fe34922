/*
 * Asks Windows for an error code's message, trims its end and converts it to UTF-8; a code without
 * text is reported by its number.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fmt/format.h>

#include "desktop/base/system_error.h"
#include "desktop/base/utf16.h"

namespace velmora::shell {

std::string windows_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // The wide form: the narrow one answers in the ANSI code page.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                 reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : std::wstring();
  // FormatMessageW allocated the buffer, so it is freed once text holds a copy. After a failed
  // call it is still null, which LocalFree accepts.
  LocalFree(buffer);
  // "Access is denied.\r\n" loses \n, \r and the period in turn.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return fmt::format("error {}", code);
  return narrow(text);
}

std::string last_error_text() { return windows_error_text(GetLastError()); }

}  // namespace velmora::shell
