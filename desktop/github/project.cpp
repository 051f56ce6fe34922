#include "desktop/github/project.h"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "desktop/github/link.h"
#include "desktop/packages/text.h"

namespace velmora::github::build {

Result<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t limit) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (error) return std::unexpected(Error(ErrorCode::Io, error.message()));
  if (status.type() == std::filesystem::file_type::directory || status.type() == std::filesystem::file_type::symlink)
    return std::unexpected(Error(ErrorCode::Io, "not a regular file"));
  const std::uint64_t size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(Error(ErrorCode::Io, error.message()));
  if (size > limit) return std::unexpected(Error(ErrorCode::Io, fmt::format("larger than {} bytes", limit)));
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(Error(ErrorCode::Io, std::make_error_code(std::errc::io_error).message()));
  // A file that grew since its size was read is still read only up to the limit.
  std::string bytes(static_cast<std::size_t>(limit < size + 1 ? limit : size + 1), '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (file.bad()) return std::unexpected(Error(ErrorCode::Io, std::make_error_code(std::errc::io_error).message()));
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return bytes;
}

std::string plugin_folder_name(std::string_view manufacturer, std::string_view name) {
  std::string out;
  check_folder_name(fmt::format("{} - VST - {}", manufacturer, name), out);
  return out;
}

std::string library_base_name(std::string_view text) {
  std::string out;
  for (const char32_t c : utf8_code_points(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0x130) {
      out += "i-";  // lower-cases to "i" and a combining dot above
    } else {
      out.push_back('-');
    }
  }
  return out;
}

std::string value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return json_text(value);
}

}  // namespace velmora::github::build
