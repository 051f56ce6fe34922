#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <utility>

#include "desktop/base/system_error.h"
#include "desktop/base/utf16.h"
#include "desktop/base/windows_process.h"

namespace velmora::shell {

std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Those before the closing quote are doubled too.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::wstring>& arguments) {
  std::wstring out = quote_argument(program.native());
  for (const auto& argument : arguments) {
    out += L' ';
    out += quote_argument(argument);
  }
  return out;
}

std::expected<void, std::string> shell_execute(std::string_view target) {
  // Some handlers of addresses are COM objects; a thread of the blocking
  // pool has not set COM up for itself.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  struct ComScope {
    bool ours;
    ~ComScope() {
      if (ours) CoUninitialize();
    }
  } scope{SUCCEEDED(com)};
  const std::wstring file = wide(target);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No dialog of its own on failure: the caller words it.
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return std::unexpected(last_error_text());
  return {};
}

InheritOnly::InheritOnly(std::vector<void*> handles) : handles_(std::move(handles)) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  storage_.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   sizeof(HANDLE) * handles_.size(), nullptr, nullptr)) {
    ::DeleteProcThreadAttributeList(list);
    return;
  }
  list_ = list;
}

InheritOnly::~InheritOnly() {
  if (list_ != nullptr) ::DeleteProcThreadAttributeList(static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_));
}

}  // namespace velmora::shell
