// Starting programs on Windows by their arguments: the command line is
// built here, quoted as the C runtime reads it back, and never goes through
// a command interpreter.
#pragma once

#ifdef _WIN32
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

// One argument as CommandLineToArgvW and the C runtime split it again.
std::wstring quote_argument(std::wstring_view argument);
// The program and its arguments, each quoted.
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::wstring>& arguments);

// ShellExecuteExW for a target (an address or a file) with no verb, no
// parameters and no folder, shown normally; the system's error text when it
// refuses.
std::expected<void, std::string> shell_execute(std::string_view target);

// A thread-attribute list for STARTUPINFOEXW naming the only handles a child
// inherits: handles that other threads make inheritable for their own
// children (a compiler's pipes) must not reach this one. get() is the
// LPPROC_THREAD_ATTRIBUTE_LIST, or null when the system refused the list.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<void*> handles);
  ~InheritOnly();
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  void* get() const { return list_; }

 private:
  std::vector<void*> handles_;
  std::string storage_;
  void* list_ = nullptr;
};

}  // namespace velmora::shell
#endif
