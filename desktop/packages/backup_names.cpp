// The drive layout's texts: plugin folder names, backup entry names, the
// backup paths the page sends and the install record's JSON text. Nothing
// here touches the disk.
#include <algorithm>

#include <fmt/format.h>

#include "desktop/base/utf16.h"
#include "desktop/packages/files.h"
#include "desktop/packages/install.h"
#include "desktop/packages/text.h"

namespace velmora::package::install {
namespace fs = std::filesystem;

namespace {

// Checks and builds the names that tie plugin folders to their backups, and turns install and swap
// records into JSON text and back. Names from outside pass check_folder_name, backup_entry_number
// or is_inner_path before they are accepted. find_backup applies such checks to one path,
// parse_swap_record to a whole swap, whose JSON shape must stay in step with swap_record_text.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Parts are what underscores separate: "000012_x_1.2" has two underscores and so 3 parts.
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
  // Refusing a leading dot also rules out ".", ".." and the name of the state folder. The UTF-8
  // test comes before the loop, so the code point walk sees valid text.
  if (name.empty() || name.front() == '.' || !is_valid_utf8(name)) return refuse();
  std::size_t count = 0;
  for (char32_t c : utf8_code_points(name)) {
    ++count;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return refuse();
    // The test for c below 0x80 must come before the cast: U+012F cut down to one byte would be
    // 0x2F, a slash, and be refused by mistake.
    if (c < 0x80 && std::string_view("/\\\"*:<>?|").find(static_cast<char>(c)) != std::string_view::npos)
      return refuse();
  }
  // The limit counts code points, not bytes, so 255 two-byte letters still pass.
  if (count > 255) return refuse();
  return {};
}

// Reads six digits and an underscore, so "000123_x" gives 123; what follows the underscore is not
// looked at. Six digits reach 999999 at most, which cannot overflow the result.
std::optional<std::uint32_t> backup_entry_number(std::string_view name) {
  if (name.size() < 7 || name[6] != '_') return std::nullopt;
  std::uint32_t number = 0;
  for (char c : name.substr(0, 6)) {
    if (!is_ascii_digit(c)) return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return number;
}

// Characters outside the kept set are dropped, not replaced: "1.0_beta 2" becomes "1.0beta2".
// Without underscores the piece cannot add a part to an entry name, which find_backup requires to
// have exactly three.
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
  // Comparing component by component, not as a text prefix, keeps a sibling such as "backup2" from
  // matching "backup".
  for (const auto& part : backup_root) {
    if (it == given.end() || *it != part) return refuse();
    ++it;
  }
  std::vector<std::string> rest;
  for (; it != given.end(); ++it) rest.push_back(shell::path_utf8(*it));
  // Exactly a folder and an entry may remain. A trailing slash yields one more, empty component
  // and is refused here.
  if (rest.size() != 2) return refuse();
  for (const auto& part : rest)
    if (part.empty() || part == "." || part == ".." || !is_valid_utf8(part)) return refuse();
  if (!check_folder_name(rest[0])) return refuse();
  if (!backup_entry_number(rest[1]) || count_parts(rest[1]) != 3) return refuse();
  // The result is put together from the root and the two checked names, not from the text as
  // given.
  return FoundBackup{rest[0], rest[1], backup_root / shell::utf8_path(rest[0]) / shell::utf8_path(rest[1])};
}

// Cuts at fixed offsets, so only length, dash and ASCII are checked, not that the rest are digits:
// "12345678-123456" gives "1234-56-78T12:34:56Z". Non-ASCII bytes are refused because a cut could
// split a character. Text of another form gives an empty string.
std::string backup_taken_at(std::string_view piece) {
  if (piece.size() != 15 || piece[8] != '-') return "";
  for (char c : piece)
    if (static_cast<unsigned char>(c) >= 0x80) return "";
  return fmt::format("{}-{}-{}T{}:{}:{}Z", piece.substr(0, 4), piece.substr(4, 2), piece.substr(6, 2),
                     piece.substr(9, 2), piece.substr(11, 2), piece.substr(13, 2));
}

std::optional<nlohmann::json> parse_install_record(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is no object either, so one
  // test covers both cases.
  auto object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  return object;
}

std::string install_record_text(const nlohmann::json& record) {
  // The replace handler writes invalid UTF-8 in a string as U+FFFD, where the default handler
  // would throw.
  return record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A file's path inside the plugin folder as the record holds it: plain
// names joined by '/', so that nothing read back lies outside the folder.
bool is_inner_path(std::string_view path) {
  // A backslash separates folders on Windows, so it is refused up front; the loop below splits at
  // "/" alone and would take "a\..\b" for one plain name.
  if (path.empty() || path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      !is_valid_utf8(path))
    return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // An empty part means a leading, doubled or trailing slash. In "a/../b" the second part is
    // refused before the third is reached.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Takes exactly 64 lower-case hex digits, two per byte: "1f" gives 1, then 1 * 16 + 15 = 31.
// Upper-case digits give none.
std::optional<Sha256Digest> digest_of_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Sha256Digest digest{};
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned value = 0;
    for (char c : hex.substr(i * 2, 2)) {
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else return std::nullopt;
    }
    digest[i] = static_cast<std::uint8_t>(value);
  }
  return digest;
}

}  // namespace

// The result is inverted: none means success, a text says what is wrong. swap is reset first and
// filled along the way, so after a failure it may hold part of a record and must not be used.
std::optional<std::string> parse_swap_record(const fs::path& root, const fs::path& staging, std::string_view text,
                                             SwapRecord& swap) {
  swap = SwapRecord();
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::string("no JSON object");
  const auto text_of = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto folder = text_of(json, "folder");
  if (!folder || !check_folder_name(*folder)) return std::string("no plugin folder");
  swap.folder = *folder;
  swap.staging = staging;
  // Collects the swap's own folder and each move's source, the names that oldRecords may mention
  // further down.
  std::vector<std::string> folders = {*folder};
  const auto moves = json.find("moves");
  if (moves == json.end() || !moves->is_array()) return std::string("no list of moves");
  for (const auto& move : *moves) {
    if (!move.is_object()) return std::string("a move is no object");
    const auto from = text_of(move, "from");
    const auto entry = text_of(move, "entry");
    // backup_entry_number checks just the prefix, so the other tests are needed to hold the whole
    // entry to a single path component.
    if (!from || !check_folder_name(*from) || !entry || !backup_entry_number(*entry) ||
        entry->find('/') != std::string::npos || entry->find('\\') != std::string::npos ||
        !check_folder_name(*entry))
      return std::string("a move names no plugin folder and backup entry");
    // The record carries bare names; both paths are rebuilt under the given root, so its text
    // cannot point a move at another place.
    swap.moves.push_back({plugins_dir(root) / shell::utf8_path(*from),
                          state_dir(root) / "backup" / shell::utf8_path(*from) / shell::utf8_path(*entry)});
    folders.push_back(*from);
  }
  const auto staged = json.find("files");
  if (staged == json.end() || !staged->is_array()) return std::string("no list of files");
  for (const auto& file : *staged) {
    if (!file.is_object()) return std::string("a file is no object");
    const auto path = text_of(file, "path");
    const auto hex = text_of(file, "sha256");
    const auto size = file.find("size");
    const auto digest = hex ? digest_of_hex(*hex) : std::nullopt;
    // is_number_unsigned turns away negative and fractional sizes before get converts the value.
    if (!path || !is_inner_path(*path) || !digest || size == file.end() || !size->is_number_unsigned())
      return std::string("a file has no path, size and digest");
    swap.files.push_back({*path, size->get<std::uint64_t>(), *digest});
  }
  const auto record = json.find("record");
  const auto before = json.find("oldRecords");
  if (record == json.end() || !record->is_object() || before == json.end() || !before->is_object())
    return std::string("no install records");
  swap.record = *record;
  // Only the folders the swap itself touches.
  for (const auto& [name, value] : before->items()) {
    if (std::find(folders.begin(), folders.end(), name) == folders.end())
      return std::string("its install records name other folders");
    // A JSON null becomes an empty optional, distinct from a folder that is not listed at all.
    swap.old_records.push_back({name, value.is_null() ? std::nullopt : std::optional<nlohmann::json>(value)});
  }
  return std::nullopt;
}


std::string swap_record_text(const SwapRecord& swap) {
  nlohmann::json json = {{"folder", swap.folder}, {"moves", nlohmann::json::array()},
                         {"files", nlohmann::json::array()}, {"record", swap.record},
                         {"oldRecords", nlohmann::json::object()}};
  // Only the last component of each path is written, which is enough for parse_swap_record to
  // rebuild both under its root.
  for (const auto& move : swap.moves)
    json["moves"].push_back(
        {{"from", shell::path_utf8(move.from.filename())}, {"entry", shell::path_utf8(move.to.filename())}});
  for (const auto& file : swap.files)
    json["files"].push_back({{"path", file.path}, {"size", file.size}, {"sha256", hex_string(file.sha256)}});
  // An absent record is written as null rather than left out, so that reading it back keeps the
  // folder in the list.
  for (const auto& change : swap.old_records)
    json["oldRecords"][change.folder] = change.record ? *change.record : nlohmann::json();
  return install_record_text(json);
}

}  // namespace velmora::package::install
