// Unpacking archives that come from outside (repository source tarballs,
// the compiler archive). They are treated as hostile: only plain files and
// folders are written, every name is judged before anything is created, one
// top folder is required and stripped, and entries, depth and sizes are
// bounded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "desktop/base/error.h"

namespace velmora::github {

// The components of a '/'-separated relative path that is safe as a path on
// Windows too; none when it is refused. Empty and "." parts are dropped.
std::optional<std::vector<std::string>> split_relative_path(std::string_view text, std::size_t max_length);

}  // namespace velmora::github

namespace velmora::github::release {

// The parts of a path that must stay inside its folder; none when it would leave it.
std::optional<std::vector<std::string>> inside_folder_parts(std::string_view path);

}  // namespace velmora::github::release

namespace velmora::github::archive {

struct UnpackLimits {
  std::uint64_t max_entries;
  std::uint64_t max_total_bytes;
  std::uint64_t max_file_bytes;
  std::uint64_t max_depth;        // components below the top folder
  std::uint64_t max_path_length;  // bytes of an entry's name
};

inline constexpr UnpackLimits source_limits{50000, 1ull << 30, 256ull << 20, 32, 400};
inline constexpr UnpackLimits toolchain_limits{60000, 1536ull << 20, 512ull << 20, 32, 400};

inline constexpr std::size_t max_skip_notes = 200;

struct EntryKind {
  enum class Type : std::uint8_t { File, Folder, Other };
  Type type = Type::File;
  // For Other: "hard link", "symbolic link", "sparse file" or "special file".
  std::string_view other_name;

  static EntryKind file() { return {Type::File, {}}; }
  static EntryKind folder() { return {Type::Folder, {}}; }
  static EntryKind other(std::string_view name) { return {Type::Other, name}; }
};

struct PlannedEntry {
  std::string relative;  // components joined with '/'
  std::filesystem::path target;
};

struct UnpackSummary {
  std::vector<std::string> notes;
  std::uint64_t files_written = 0;
  std::uint64_t bytes_written = 0;
};

struct Unpacker {
  std::vector<std::string> notes;
  std::uint64_t files_written = 0;
  std::uint64_t bytes_written = 0;
  std::optional<std::string> top_folder;
  std::filesystem::path root;
  std::set<std::string> seen_names;  // lower-cased relative paths
  UnpackLimits limits{};
  std::uint64_t entries_seen = 0;
};

// Reads at most the span's size of an entry's data; 0 at its end.
using DataReader = std::function<std::expected<std::size_t, std::string>(std::span<char>)>;

// Creates the destination (which must not exist yet) and an empty unpacker for it.
Result<Unpacker> refuse_existing(const std::filesystem::path& destination, const UnpackLimits& limits);

// The entry's place below the root, or none when it is skipped (with a note).
Result<std::optional<PlannedEntry>> plan_entries(Unpacker& unpacker, std::string_view name, EntryKind kind);

Result<void> write_entry(Unpacker& unpacker, const PlannedEntry& entry, const DataReader& read);

// A folder that cannot be made is a note, not a failure.
void create_folder(Unpacker& unpacker, const PlannedEntry& entry);

void skip_entry(Unpacker& unpacker, std::string_view name, std::string_view reason);

// A gzip-compressed tarball into a destination that does not exist yet.
Result<UnpackSummary> unpack_source(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                    const std::stop_token& token);

// The same over any gzip tarball with the given limits (the compiler archive's
// own); with `gzip` false, over a plain tar that has already been decompressed.
Result<UnpackSummary> unpack_tarball(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                     const UnpackLimits& limits, const std::stop_token& token, bool gzip = true);

}  // namespace velmora::github::archive
