/*
 * Looks up a Windows error number with FormatMessageW, trims the trailing line end and spaces, and
 * falls back to the bare number.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "desktop/link/windows_error.h"
#include "desktop/shell/utf16.h"

namespace velmora::vornapi {

std::string windows_error_text(std::uint32_t code) {
  wchar_t* text = nullptr;
  // The system allocates the buffer and stores its pointer through the cast argument;
  // IGNORE_INSERTS leaves placeholders such as %1 unexpanded, as no arguments are passed.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring_view words(text ? text : L"", text ? length : 0);
  while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' || words.back() == L' ')) {
    words.remove_suffix(1);
  }
  // words only views the system's buffer, so the copy must be made before LocalFree.
  std::string out = words.empty() ? "error " + std::to_string(code) : shell::narrow(words);
  if (text) ::LocalFree(text);
  return out;
}

}  // namespace velmora::vornapi
