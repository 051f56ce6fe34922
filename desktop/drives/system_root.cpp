#include "desktop/drives/system_root.h"

#include <fstream>
#include <mutex>

namespace velmora::drives {
namespace {

std::mutex root_mutex;
std::filesystem::path& root_slot() {
  static std::filesystem::path root = "/";
  return root;
}

}  // namespace

std::filesystem::path system_root() {
  std::lock_guard lock(root_mutex);
  return root_slot();
}

std::filesystem::path system_path(std::string_view absolute) {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return system_root() / absolute;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(65536, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

namespace testing {
void set_system_root(const std::filesystem::path& root) {
  std::lock_guard lock(root_mutex);
  root_slot() = root.empty() ? std::filesystem::path("/") : root;
}
}  // namespace testing

}  // namespace velmora::drives
