// A stand-in for the programs the app starts (the browser window, an
// installer, the file explorer): it appends a line with its process id, then
// one line per argument in UTF-8, then "end", to the file that
// VELMORA_STAND_IN_RECORD names; waits VELMORA_STAND_IN_WAIT_MS; exits with
// VELMORA_STAND_IN_EXIT (0 by default).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/base/utf16.h"

int main() {
  using velmora::shell::narrow;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (const wchar_t* record = _wgetenv(L"VELMORA_STAND_IN_RECORD")) {
    std::string text = "pid " + std::to_string(GetCurrentProcessId()) + "\n";
    for (int i = 1; i < count; ++i) text += narrow(argv[i]) + "\n";
    text += "end\n";
    if (std::FILE* out = _wfopen(record, L"ab")) {
      std::fwrite(text.data(), 1, text.size(), out);
      std::fclose(out);
    }
  }
  if (const wchar_t* wait = _wgetenv(L"VELMORA_STAND_IN_WAIT_MS")) Sleep(static_cast<DWORD>(_wtoi(wait)));
  const wchar_t* code = _wgetenv(L"VELMORA_STAND_IN_EXIT");
  return code ? _wtoi(code) : 0;
}
