// The last look at a built plugin folder before it is zipped: what the MPC
// demands of plugin.json, the two libraries (ELF kind, needed libraries,
// glibc and libstdc++ versions, the exported entry point), the screen files
// of "Plugin Skins" and the size of "Content". It only reads, and it never
// stops early: every finding goes into the report.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/github/build/build_log.h"

namespace velmora::github::elf {

using build::BuildWarning;

struct CheckReport {
  std::vector<std::string> errors;
  std::vector<BuildWarning> warnings;
};

inline constexpr std::array<std::string_view, 9> REQUIRED_KEYS{
    "name", "manufacturer", "version", "kind", "uid", "numInputs", "numOutputs", "file32", "file64"};
inline constexpr std::array<std::string_view, 8> ALLOWED_LIBRARIES{
    "libc.so.6",  "libm.so.6",     "libpthread.so.0",     "libdl.so.2",
    "librt.so.1", "libgcc_s.so.1", "ld-linux-armhf.so.3", "ld-linux-aarch64.so.1"};
inline constexpr std::array<std::string_view, 2> STATIC_PREFERRED{"libstdc++.so.6", "libatomic.so.1"};

inline constexpr std::size_t max_tabs = 32;
inline constexpr std::uint64_t max_screen_file_bytes = 4194304;
inline constexpr std::uint64_t content_warning_bytes = 268435456;
inline constexpr std::size_t max_path_bytes = 400;
inline constexpr std::size_t quoted_reference_chars = 200;

struct SectionHeader {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t type = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
};

struct DynSymbol {
  std::string name;
  std::uint8_t binding = 0;
  bool defined = false;
};

struct ElfSummary {
  bool wide = false;
  bool little_endian = true;
  std::uint16_t e_type = 0;
  std::uint16_t e_machine = 0;
  std::vector<SectionHeader> sections;
};

// Bounds-checked reads of one library's bytes in its own byte order; every
// read fails with a reason instead of leaving the file.
class ElfBytes {
 public:
  ElfBytes(std::span<const std::uint8_t> bytes, bool wide, bool little_endian);

  std::expected<std::span<const std::uint8_t>, std::string> bytes_at(std::uint64_t offset,
                                                                      std::uint64_t length) const;
  std::expected<std::uint16_t, std::string> read_u16(std::uint64_t offset) const;
  std::expected<std::uint32_t, std::string> read_u32(std::uint64_t offset) const;
  std::expected<std::uint64_t, std::string> read_u64(std::uint64_t offset) const;
  // 4 bytes for a 32-bit file, 8 for a 64-bit one.
  std::expected<std::uint64_t, std::string> read_word(std::uint64_t offset) const;
  // Up to the first NUL; empty when past the end or no NUL follows.
  std::string read_str(std::uint64_t offset) const;

 private:
  std::span<const std::uint8_t> bytes_;
  bool wide_;
  bool little_endian_;
};

// The keys of REQUIRED_KEYS the object lacks, in table order.
std::vector<std::string> missing_keys(const nlohmann::json& object);

// Trimmed text split at "."; none for more than max_parts pieces or a piece
// that is empty, not all ASCII digits, or beyond 32 bits.
std::optional<std::vector<std::uint32_t>> parse_version(std::string_view text, std::size_t max_parts);

// The section named by the given section's link, or a reason.
std::expected<SectionHeader, std::string> linked_strings(const ElfSummary& elf, const SectionHeader& section);

// The greatest version among the names with the prefix, as three numbers.
std::optional<std::array<std::uint32_t, 3>> max_version(const std::vector<std::string>& names,
                                                        std::string_view prefix);

// A screen file of at most 4 MiB parsed as JSON; the failure as text.
std::expected<nlohmann::json, std::string> read_json_limited(const std::filesystem::path& path);

// The image references in a TUI.json value.
std::vector<std::string> image_refs(const nlohmann::json& value);

// The check of one Q-Links object; its refusals are added to the errors.
void check_qlinks_entry(const nlohmann::json* value, std::string_view label, std::vector<std::string>& errors);

// Blocking. The folder is the staging plugin folder, the object the
// plugin.json the build wrote into it.
CheckReport check_built_plugin(const std::filesystem::path& folder, const nlohmann::json& plugin_json);

}  // namespace velmora::github::elf
