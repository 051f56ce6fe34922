// The drive layout's texts: plugin folder names, backup entry names, the
// backup paths the page sends and the install record's JSON text. Nothing
// here touches the disk.
#include <algorithm>

#include <fmt/format.h>

#include "desktop/packages/install.h"
#include "desktop/packages/text.h"
#include "desktop/shell/utf16.h"

namespace velmora::package::install {
namespace fs = std::filesystem;

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t count_parts(std::string_view name) {
  return static_cast<std::size_t>(std::count(name.begin(), name.end(), '_')) + 1;
}

}  // namespace

fs::path plugins_dir(const fs::path& root) { return root / "VST2 Plugins"; }
fs::path state_dir(const fs::path& root) { return root / ".velmora"; }

Result<void> check_folder_name(std::string_view name) {
  const auto refuse = [&] {
    return std::unexpected(Error(ErrorCode::InvalidInput, fmt::format("\"{}\" is not a plugin folder name", name)));
  };
  if (name.empty() || name.front() == '.' || !is_valid_utf8(name)) return refuse();
  std::size_t count = 0;
  for (char32_t c : utf8_code_points(name)) {
    ++count;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return refuse();
    if (c < 0x80 && std::string_view("/\\\"*:<>?|").find(static_cast<char>(c)) != std::string_view::npos)
      return refuse();
  }
  if (count > 255) return refuse();
  return {};
}

std::optional<std::uint32_t> backup_entry_number(std::string_view name) {
  if (name.size() < 7 || name[6] != '_') return std::nullopt;
  std::uint32_t number = 0;
  for (char c : name.substr(0, 6)) {
    if (!is_ascii_digit(c)) return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return number;
}

std::string backup_version_piece(std::string_view version) {
  std::string piece;
  for (char c : version) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-' || c == '.';
    if (keep && piece.size() < 32) piece.push_back(c);
  }
  return piece.empty() ? "unknown" : piece;
}

Result<FoundBackup> find_backup(const fs::path& root, std::string_view path) {
  const auto refuse = [&] {
    return std::unexpected(
        Error(ErrorCode::InvalidInput, fmt::format("{} is not a backup on {}", path, shell::path_utf8(root))));
  };
  const fs::path backup_root = state_dir(root) / "backup";
  const fs::path given = shell::utf8_path(path);
  auto it = given.begin();
  for (const auto& part : backup_root) {
    if (it == given.end() || *it != part) return refuse();
    ++it;
  }
  std::vector<std::string> rest;
  for (; it != given.end(); ++it) rest.push_back(shell::path_utf8(*it));
  if (rest.size() != 2) return refuse();
  for (const auto& part : rest)
    if (part.empty() || part == "." || part == ".." || !is_valid_utf8(part)) return refuse();
  if (!check_folder_name(rest[0])) return refuse();
  if (!backup_entry_number(rest[1]) || count_parts(rest[1]) != 3) return refuse();
  return FoundBackup{rest[0], rest[1], backup_root / shell::utf8_path(rest[0]) / shell::utf8_path(rest[1])};
}

std::string backup_taken_at(std::string_view piece) {
  if (piece.size() != 15 || piece[8] != '-') return "";
  for (char c : piece)
    if (static_cast<unsigned char>(c) >= 0x80) return "";
  return fmt::format("{}-{}-{}T{}:{}:{}Z", piece.substr(0, 4), piece.substr(4, 2), piece.substr(6, 2),
                     piece.substr(9, 2), piece.substr(11, 2), piece.substr(13, 2));
}

std::optional<nlohmann::json> parse_install_record(std::string_view text) {
  auto object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  return object;
}

std::string install_record_text(const nlohmann::json& record) {
  return record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmora::package::install
