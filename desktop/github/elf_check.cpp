/*
 * Inspects a built plugin folder and collects errors and warnings instead of stopping at the
 * first. check_built_plugin bounds the nesting of plugin.json and then runs a Checker, whose
 * stages append to one shared report: plugin.json, the two libraries, the skin files and the size
 * of Content. Library bytes pass from read_summary, which lists the sections, to read_dynamic,
 * which gathers needed libraries, symbol versions and the entry point; both read through ElfBytes,
 * which checks bounds. check_tui must run before check_qlinks, because its tab count is compared
 * there.
 */
#include "desktop/github/elf_check.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "desktop/base/utf16.h"
#include "desktop/github/archive.h"  // inside_folder_parts
#include "desktop/github/file_open.h"
#include "desktop/github/project.h"
#include "desktop/github/review.h"   // push_clean_text
#include "desktop/packages/files.h"
#include "desktop/packages/text.h"

namespace velmora::github::elf {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Shared by the parser callback for the screen files and the check on plugin.json, so both accept
// the same depth.
constexpr int max_json_depth = 512;

// a + b, or "offset out of range" when the sum does not fit in 64 bits.
std::expected<std::uint64_t, std::string> add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left above a, since the sum itself could wrap round and look small.
  if (b > std::numeric_limits<std::uint64_t>::max() - a) return std::unexpected("offset out of range");
  return a + b;
}

// For offsets whose overflow needs no message of its own: the largest value lies past the end of
// any file, so a later read_u32 fails and read_str gives an empty string.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Gives null both for a missing key and for a value that is not an object, so callers can chain
// lookups without testing types. A key whose value is JSON null still gives a pointer. The pointer
// refers into the object and lasts only as long as it does.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The JSON library stores parsed non-negative integers as unsigned, but a value built in code may
// be signed, so both forms are accepted. 1.0 is a float and does not pass.
bool is_non_negative_integer(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Accepts null and answers false. Unsigned values are compared as unsigned: read as signed,
// 18446744073709551615 would look equal to -1.
bool is_integer_equal(const Json* value, std::int64_t expected) {
  if (!value || !value->is_number_integer()) return false;
  if (value->is_number_unsigned()) return expected >= 0 && value->get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  return value->get<std::int64_t>() == expected;
}

// Walks with its own stack rather than by recursion, so the check itself cannot run out of call
// stack on the very values it looks for. With a limit of 1, [1] passes, while [[]] is too deep
// because the inner array sits at depth 1.
bool nests_deeper_than(const Json& value, int limit) {
  std::vector<std::pair<const Json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [at, depth] = pending.back();
    pending.pop_back();
    if (!at->is_structured()) continue;
    if (depth >= limit) return true;
    for (const auto& item : *at) pending.emplace_back(&item, depth + 1);
  }
  return false;
}

std::string text_or_null(const Json* value) { return value ? json_text(*value) : "null"; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Numbers must fit in 32 bits. Text starting with 0x needs one to eight hex digits, other text
// exactly four printable ASCII characters. The prefix decides first: "0xZZ" has four characters
// but is judged as hex and fails.
bool uid_passes(const Json& uid) {
  if (is_non_negative_integer(uid)) return !uid.is_number_unsigned() ? uid.get<std::int64_t>() <= 4294967295
                                                                     : uid.get<std::uint64_t>() <= 4294967295u;
  if (!uid.is_string()) return false;
  const auto& text = uid.get_ref<const std::string&>();
  if (text.starts_with("0x") || text.starts_with("0X"))
    return text.size() >= 3 && text.size() <= 10 && std::all_of(text.begin() + 2, text.end(), is_hex);
  return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The value must be a string, as get_ref throws on other types; the caller tests that first.
bool is_blank_string(const Json& value) { return trim_unicode_blanks(value.get_ref<const std::string&>()).empty(); }

// The path's own metadata names a plain file (links not followed).
bool is_own_file(const fs::path& path) {
  std::error_code error;
  const auto status = file_open::link_status(path, error);
  return !error && status.type() == fs::file_type::regular;
}

// Follows links, unlike is_own_file, and ignores the file type. The skin checks use it to tell a
// missing file from a malformed one.
bool metadata_reads(const fs::path& path) {
  std::error_code error;
  (void)fs::status(path, error);
  return !error;
}

// Works on the text alone and does not look at the disk, so callers must still check that the
// result exists and what type it has.
std::optional<fs::path> inside(const fs::path& base, std::string_view text) {
  const auto parts = release::inside_folder_parts(text);
  if (!parts) return std::nullopt;
  fs::path out = base;
  for (const auto& part : *parts) out /= part;
  return out;
}

std::expected<std::string, std::error_code> read_whole(const fs::path& path) {
  const int fd = file_open::open(path, file_open::Mode::ReadNoLink);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved before the close, which may overwrite errno.
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

// What the library named by one plugin.json key has to be: its word size and the ELF machine
// number, with a name for the message.
struct LibraryRow {
  std::string_view key;
  bool wide;
  std::uint16_t machine;
  std::string_view machine_name;
};
constexpr std::array<LibraryRow, 2> library_rows{{{"file32", false, 40, "ARM"}, {"file64", true, 183, "AArch64"}}};

constexpr std::uint32_t sht_dynamic = 6;
constexpr std::uint32_t sht_dynsym = 11;
constexpr std::uint32_t sht_gnu_verneed = 0x6ffffffe;

std::string joined_version(const std::array<std::uint32_t, 3>& v) { return fmt::format("{}.{}.{}", v[0], v[1], v[2]); }

class Checker {
 public:
  Checker(const fs::path& folder, const Json& plugin) : folder_(folder), plugin_(plugin) {}

  CheckReport run() {
    check_plugin_json();
    for (const auto& row : library_rows) check_library(row);
    const fs::path skins = folder_ / "Plugin Skins";
    std::error_code error;
    // The skin folder is optional: without it neither TUI.json nor Q-Links.json is asked for.
    if (fs::is_directory(skins, error)) {
      const auto tabs = check_tui(skins);
      check_qlinks(skins, tabs);
    }
    check_content();
    // Moves the report out, so a Checker is good for one run.
    return std::move(report_);
  }

 private:
  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) {
    report_.errors.push_back(fmt::format(format, std::forward<Args>(args)...));
  }
  void warn(std::string code, std::string message, Json params) {
    report_.warnings.push_back({std::move(code), std::move(message), std::move(params)});
  }

  void check_plugin_json() {
    // Absent keys are reported here and only here; the tests below skip a missing member, so one
    // omission does not give two errors.
    if (const auto missing = missing_keys(plugin_); !missing.empty())
      error("plugin.json is missing required keys: {}", fmt::join(missing, ", "));
    for (const char* key : {"name", "manufacturer", "version", "file32", "file64"}) {
      const Json* value = member(plugin_, key);
      if (value && (!value->is_string() || is_blank_string(*value)))
        error("plugin.json \"{}\" must be a non-empty string", key);
    }
    // Compares JSON values, so a number or null here is also unequal to "vst2". It only warns,
    // while a wrong kind below is an error.
    if (const Json* format = member(plugin_, "format"); format && *format != "vst2")
      warn("format_not_vst2", fmt::format("plugin.json \"format\" should be \"vst2\", got {}", json_text(*format)),
           {{"format", *format}});
    if (const Json* kind = member(plugin_, "kind"); kind && *kind != "instrument" && *kind != "effect")
      error("plugin.json \"kind\" must be \"instrument\" or \"effect\", got {}", json_text(*kind));
    for (const char* key : {"numInputs", "numOutputs"}) {
      if (const Json* count = member(plugin_, key); count && !is_non_negative_integer(*count))
        error("plugin.json \"{}\" must be a non-negative integer", key);
    }
    // 0 passes the non-negative test above, so it needs a check of its own.
    if (is_integer_equal(member(plugin_, "numOutputs"), 0))
      error("plugin.json numOutputs is 0; the MPC does not list plugins without audio outputs");
    if (const Json* uid = member(plugin_, "uid"); uid && !uid_passes(*uid))
      error("plugin.json \"uid\" must be a 4-character string (e.g. \"AcWb\"), an integer, or \"0x\" hex, got {}",
            json_text(*uid));
    if (const Json* version = member(plugin_, "version"); version && version->is_string()) {
      const auto& text = version->get_ref<const std::string&>();
      // Up to four parts: "1.0.0" passes, "1.0-beta" gives the warning. A version that is not a
      // string has already been reported above.
      if (!parse_version(text, 4))
        warn("version_format",
             fmt::format("plugin.json \"version\" should look like \"1.0.0\" (digits and dots), got \"{}\"", text),
             {{"version", text}});
    }
    const Json* manufacturer = member(plugin_, "manufacturer");
    const Json* name = member(plugin_, "name");
    if (manufacturer && name && manufacturer->is_string() && name->is_string()) {
      const std::string expected = build::plugin_folder_name(manufacturer->get_ref<const std::string&>(),
                                                             name->get_ref<const std::string&>());
      fs::path last = folder_.filename();
      // A path that ends in a separator has an empty filename, so the name is taken from its
      // parent path: "out/X/" gives X.
      if (last.empty()) last = folder_.parent_path().filename();
      std::string actual = shell::path_utf8(last);
      // Bytes that are not UTF-8 must not get into a message; with the name emptied, the
      // comparison below fails and reports the mismatch.
      if (!is_valid_utf8(actual)) actual.clear();
      if (actual != expected)
        error("folder is named \"{}\" but must be \"{}\" (manufacturer - VST - name)", actual, expected);
    }
  }

  void check_library(const LibraryRow& row) {
    const Json* value = member(plugin_, row.key);
    // Silent, because check_plugin_json has already reported a missing, non-string or empty value.
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return;
    const auto& text = value->get_ref<const std::string&>();
    const auto path = inside(folder_, text);
    if (!path) {
      error("plugin.json \"{}\" must be a path inside the plugin folder, got {}", row.key, text);
      return;
    }
    // Anything but a plain file (a folder, a link, a pipe that would block
    // the read) is no library.
    if (!is_own_file(*path)) {
      error("plugin.json \"{}\" = {} does not exist in the plugin folder", row.key, text);
      return;
    }
    const auto bytes = read_whole(*path);
    if (!bytes) {
      error("{}: cannot read the library ({})", row.key, bytes.error().message());
      return;
    }
    check_library_bytes(row, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  }

  // A wrong word size, machine or type is recorded without stopping. The rest is then read by the
  // file's own word size, not by the expected one, so a 64-bit library under file32 still gets its
  // imports and exports checked.
  void check_library_bytes(const LibraryRow& row, std::span<const std::uint8_t> bytes) {
    auto summary = read_summary(bytes);
    if (!summary) {
      error("{}: {}", row.key, summary.error());
      return;
    }
    const int bits = summary->wide ? 64 : 32;
    if (summary->wide != row.wide)
      error("{}: the library is a {}-bit ELF but must be {}-bit", row.key, bits, row.wide ? 64 : 32);
    if (summary->e_machine != row.machine)
      error("{}: built for machine type {}, expected {} ({})", row.key, summary->e_machine, row.machine,
            row.machine_name);
    if (summary->e_type != 3) error("{}: not a shared object (ELF type {}, expected ET_DYN=3)", row.key, summary->e_type);
    // Loading a library does not depend on section headers, so their absence is a warning, but the
    // checks below have nothing to read without them.
    if (summary->sections.empty()) {
      warn("library_no_sections",
           fmt::format("{}: no section headers; cannot check libraries, GLIBC versions or exports", row.key),
           {{"key", row.key}});
      return;
    }
    const ElfBytes elf(bytes, summary->wide, summary->little_endian);
    auto dynamic = read_dynamic(elf, *summary);
    if (!dynamic) {
      error("{}: cannot parse the dynamic section ({})", row.key, dynamic.error());
      return;
    }
    // There are three outcomes: allowed libraries pass silently, those better linked statically
    // give a warning, and the others are errors.
    for (const auto& library : dynamic->needed) {
      if (std::ranges::find(ALLOWED_LIBRARIES, library) != ALLOWED_LIBRARIES.end()) continue;
      if (std::ranges::find(STATIC_PREFERRED, library) != STATIC_PREFERRED.end()) {
        warn("library_dynamic_lib",
             fmt::format("{}: dynamic {}: safer to link statically; the MPC's copy may differ", row.key, library),
             {{"key", row.key}, {"lib", library}});
      } else {
        error("{}: needs shared library {} which is not on the MPC", row.key, library);
      }
    }
    const std::vector<std::string> versions(dynamic->versions.begin(), dynamic->versions.end());
    if (const auto glibc = max_version(versions, "GLIBC_")) {
      // Arrays compare part by part as numbers, so 2.4 is older than 2.36, unlike in a text
      // comparison. 2.40 is an error, 2.39 and 2.37 give only the warning, and 2.36 passes
      // silently.
      if (*glibc > std::array<std::uint32_t, 3>{2, 39, 0}) {
        error("{}: requires GLIBC_{}.{}.{} but the MPC firmware ships glibc 2.39", row.key, (*glibc)[0], (*glibc)[1],
              (*glibc)[2]);
      } else if (*glibc > std::array<std::uint32_t, 3>{2, 36, 0}) {
        warn("library_new_glibc",
             fmt::format("{}: requires GLIBC_{}.{}.{}; older MPC firmware (glibc 2.36) will not load it", row.key,
                         (*glibc)[0], (*glibc)[1], (*glibc)[2]),
             {{"glibc", joined_version(*glibc)}, {"key", row.key}});
      }
    }
    // These names do not reach the GLIBC_ check above, since that prefix includes the underscore.
    if (const auto cxx = max_version(versions, "GLIBCXX_"); cxx && *cxx > std::array<std::uint32_t, 3>{3, 4, 32})
      error("{}: requires GLIBCXX_{}.{}.{} (max supported 3.4.32)", row.key, (*cxx)[0], (*cxx)[1], (*cxx)[2]);
    if (!dynamic->exports_entry)
      error("{}: VSTPluginMain is not an exported dynamic symbol (use MPC_PLUGIN_ENTRY)", row.key);
  }

  static std::expected<ElfSummary, std::string> read_summary(std::span<const std::uint8_t> bytes) {
    // 64 bytes is the size of the 64-bit ELF header. Asking for it in both classes is what lets
    // the header reads below be dereferenced without a check; lowering the minimum would break
    // that.
    if (bytes.size() < 64 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F')
      return std::unexpected("not an ELF file (bad magic); is this really a Linux shared object?");
    if (bytes[4] != 1 && bytes[4] != 2) return std::unexpected("unsupported ELF class");
    if (bytes[5] != 1 && bytes[5] != 2) return std::unexpected("unsupported ELF endianness");
    ElfSummary summary;
    summary.wide = bytes[4] == 2;
    summary.little_endian = bytes[5] == 1;
    const ElfBytes elf(bytes, summary.wide, summary.little_endian);
    // Type and machine sit at the same offsets in both classes. The later fields move because the
    // addresses before them are 4 or 8 bytes wide.
    auto e_type = elf.read_u16(16);
    auto e_machine = elf.read_u16(18);
    auto e_shoff = elf.read_word(summary.wide ? 40 : 32);
    auto e_shentsize = elf.read_u16(summary.wide ? 58 : 46);
    auto e_shnum = elf.read_u16(summary.wide ? 60 : 48);
    // The file holds at least 64 bytes, so none of these reads can fail.
    summary.e_type = *e_type;
    summary.e_machine = *e_machine;
    // Gives a summary with no sections, which the caller turns into a warning rather than an
    // error.
    if (*e_shoff == 0 || *e_shnum == 0) return summary;
    for (std::uint64_t i = 0; i < *e_shnum; ++i) {
      // Steps by the entry size the file states, not by a fixed one. Both factors come from 16-bit
      // fields, so the product cannot overflow; the sum with the table offset can, hence add. One
      // unreadable header fails the whole summary.
      auto header = add(*e_shoff, i * *e_shentsize);
      if (!header) return std::unexpected(header.error());
      auto section = read_section(elf, *header, summary.wide);
      if (!section) return std::unexpected(section.error());
      summary.sections.push_back(*section);
    }
    return summary;
  }

  // Reads the five fields the checks need. The type is at offset 4 in both classes; the others
  // differ because flags, address, offset and size take 8 bytes each in a 64-bit file and 4 in a
  // 32-bit one. The two helpers check the sum before they read, as the position comes from the
  // file.
  static std::expected<SectionHeader, std::string> read_section(const ElfBytes& elf, std::uint64_t at, bool wide) {
    const auto u32_at = [&](std::uint64_t delta) -> std::expected<std::uint32_t, std::string> {
      auto offset = add(at, delta);
      if (!offset) return std::unexpected(offset.error());
      return elf.read_u32(*offset);
    };
    const auto word_at = [&](std::uint64_t delta) -> std::expected<std::uint64_t, std::string> {
      auto offset = add(at, delta);
      if (!offset) return std::unexpected(offset.error());
      return elf.read_word(*offset);
    };
    SectionHeader section;
    auto type = u32_at(4);
    if (!type) return std::unexpected(type.error());
    auto offset = word_at(wide ? 24 : 16);
    if (!offset) return std::unexpected(offset.error());
    auto size = word_at(wide ? 32 : 20);
    if (!size) return std::unexpected(size.error());
    auto link = u32_at(wide ? 40 : 24);
    if (!link) return std::unexpected(link.error());
    auto info = u32_at(wide ? 44 : 28);
    if (!info) return std::unexpected(info.error());
    return SectionHeader{*offset, *size, *type, *link, *info};
  }

  // needed keeps the file's order and may hold duplicates; versions is a set, so a version named
  // by several libraries is kept once.
  struct Dynamic {
    std::vector<std::string> needed;
    std::set<std::string> versions;
    bool exports_entry = false;
  };

  // Fixed-size entries of a section: (k + 1) × size ≤ sh_size.
  template <class Visit>
  static std::expected<void, std::string> walk_entries(const SectionHeader& section, std::uint64_t size,
                                                       Visit&& visit) {
    // A section smaller than one entry has none, and a partial entry at the end is ignored: 40
    // bytes of 16-byte entries give two. visit returns false to stop early or an error to end the
    // walk. A size far beyond the file does not loop for long if visit reads each entry, since the
    // first read past the end fails.
    if (section.size < size) return {};
    const std::uint64_t count = section.size / size;
    for (std::uint64_t k = 0; k < count; ++k) {
      auto at = add(section.offset, k * size);
      if (!at) return std::unexpected(at.error());
      auto more = visit(*at);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    return {};
  }

  // Goes over the section list three times, for needed libraries, version needs and exported
  // symbols. A dynamic or symbol section that cannot be read fails the whole result, while a
  // damaged version section only ends early.
  static std::expected<Dynamic, std::string> read_dynamic(const ElfBytes& elf, const ElfSummary& summary) {
    Dynamic out;
    const std::uint64_t word = summary.wide ? 8 : 4;
    // A section table may name one section many times; each copy gives the
    // same answer, so it is read once.
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>, std::vector<std::string>> needed_seen;
    for (const auto& section : summary.sections) {
      if (section.type != sht_dynamic) continue;
      // Looked up before the repeat test, so a broken link is an error even for a section already
      // read.
      auto strings = linked_strings(summary, section);
      if (!strings) return std::unexpected(strings.error());
      const auto id = std::tuple{section.offset, section.size, section.link};
      if (const auto seen = needed_seen.find(id); seen != needed_seen.end()) {
        out.needed.insert(out.needed.end(), seen->second.begin(), seen->second.end());
        continue;
      }
      std::vector<std::string> needed;
      // Each entry is a tag and a value of one word each. Tag 1 names a needed library by its
      // offset in the string table: with the table at 1024 and a value of 16, the name starts at
      // byte 1040. Tag 0 ends the list, even if the section has room for more.
      auto walked = walk_entries(section, 2 * word, [&](std::uint64_t at) -> std::expected<bool, std::string> {
        auto tag = elf.read_word(at);
        if (!tag) return std::unexpected(tag.error());
        auto value = elf.read_word(at + word);
        if (!value) return std::unexpected(value.error());
        if (*tag == 1) needed.push_back(elf.read_str(saturating_add(strings->offset, *value)));
        return *tag != 0;
      });
      if (!walked) return std::unexpected(walked.error());
      out.needed.insert(out.needed.end(), needed.begin(), needed.end());
      needed_seen.emplace(id, std::move(needed));
    }
    std::set<std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>> verneed_seen;
    for (const auto& section : summary.sections) {
      if (section.type != sht_gnu_verneed) continue;
      auto strings = linked_strings(summary, section);
      if (!strings) return std::unexpected(strings.error());
      // The key holds exactly what read_version_needs depends on, so a skipped section could add
      // no new names.
      if (!verneed_seen.emplace(section.offset, section.info, strings->offset).second) continue;
      read_version_needs(elf, section, strings->offset, out.versions);
    }
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> dynsym_seen;
    for (const auto& section : summary.sections) {
      if (section.type != sht_dynsym) continue;
      auto strings = linked_strings(summary, section);
      if (!strings) return std::unexpected(strings.error());
      if (!dynsym_seen.emplace(section.offset, section.size, section.link).second) continue;
      // Entries are 24 bytes in a 64-bit file and 16 in a 32-bit one, with the fields in a
      // different order, hence the paired offsets. The additions to at cannot wrap, because the
      // name read at that position has already succeeded.
      auto walked = walk_entries(section, summary.wide ? 24 : 16, [&](std::uint64_t at) -> std::expected<bool, std::string> {
        auto name = elf.read_u32(at);
        if (!name) return std::unexpected(name.error());
        auto info = elf.bytes_at(at + (summary.wide ? 4 : 12), 1);
        if (!info) return std::unexpected(info.error());
        auto shndx = elf.read_u16(at + (summary.wide ? 6 : 14));
        if (!shndx) return std::unexpected(shndx.error());
        // The upper four bits hold the binding, 1 for global and 2 for weak: 0x12 is a global
        // function. Section index 0 marks a symbol the library imports, which must not count as an
        // export.
        const std::uint8_t binding = (*info)[0] >> 4;
        if (*shndx != 0 && (binding == 1 || binding == 2) &&
            elf.read_str(saturating_add(strings->offset, *name)) == "VSTPluginMain")
          out.exports_entry = true;
        return true;
      });
      if (!walked) return std::unexpected(walked.error());
    }
    return out;
  }

  // A failed read ends the section quietly: version needs only add warnings.
  static void read_version_needs(const ElfBytes& elf, const SectionHeader& section, std::uint64_t strings,
                                 std::set<std::string>& names) {
    // The section's info field gives the number of records; when it is 0, a fixed bound takes its
    // place.
    const std::uint64_t entries = section.info == 0 ? 65536 : section.info;
    // A record's chain depends only on where it starts, so a record met
    // again adds nothing new; this bounds crafted chains by the file size.
    std::unordered_set<std::uint64_t> seen_records;
    std::uint64_t entry = section.offset;
    for (std::uint64_t n = 0; n < entries; ++n) {
      // A record holds its number of auxiliary entries at 2, the offset of the first at 8 and that
      // of the next record at 12. Offsets count from the record itself: one at 1000 with an
      // auxiliary offset of 16 leads to 1016. In an auxiliary entry the name is at 8 and the step
      // to the next at 12.
      auto count = elf.read_u16(saturating_add(entry, 2));
      auto aux_offset = elf.read_u32(saturating_add(entry, 8));
      auto next = elf.read_u32(saturating_add(entry, 12));
      if (!count || !aux_offset || !next) return;
      std::uint64_t aux = saturating_add(entry, *aux_offset);
      for (std::uint64_t a = 0; a < *count; ++a) {
        // Ends only this record's chain; the outer loop goes on with the next record.
        if (!seen_records.insert(aux).second) break;
        auto name = elf.read_u32(saturating_add(aux, 8));
        auto aux_next = elf.read_u32(saturating_add(aux, 12));
        if (!name || !aux_next) return;
        names.insert(elf.read_str(saturating_add(strings, *name)));
        if (*aux_next == 0) break;
        aux = saturating_add(aux, *aux_next);
      }
      // A zero step marks the last record. Other steps only move forward, so the walk reaches this
      // mark, the record count or a failed read past the end.
      if (*next == 0) return;
      entry = saturating_add(entry, *next);
    }
  }

  // Gives the tab count, when one is kept.
  std::optional<std::size_t> check_tui(const fs::path& skins) {
    const fs::path path = skins / "TUI.json";
    const auto tui = read_json_limited(path);
    if (!tui) {
      // Asked only after the read has failed, to choose between the two messages. Without a tab
      // count, check_qlinks skips its comparison.
      if (!metadata_reads(path)) {
        error("Plugin Skins/TUI.json missing (a Plugin Skins folder needs TUI.json and Q-Links.json)");
      } else {
        error("Plugin Skins/TUI.json is not valid JSON: {}", tui.error());
      }
      return std::nullopt;
    }
    const Json* page = member(*tui, "pageData");
    if (!page || !page->is_object()) {
      error("TUI.json: top level must be {{\"pageData\": {{...}}}}");
      return std::nullopt;
    }
    if (const Json* version = member(*page, "version"); !is_integer_equal(version, 1))
      error("TUI.json: pageData.version must be 1, got {}", text_or_null(version));
    std::optional<std::size_t> tab_count;
    const Json* tabs = member(*page, "tabs");
    if (!tabs || !tabs->is_array() || tabs->empty()) {
      error("TUI.json: pageData.tabs must be a non-empty array");
    } else {
      // Kept even when there are too many tabs, so Q-Links.json is still compared with the real
      // number.
      tab_count = tabs->size();
      if (*tab_count > max_tabs) error("TUI.json: {} tabs; at most {} are supported", *tab_count, max_tabs);
      std::map<std::pair<std::string, std::string>, std::size_t> first_with_pair;
      for (std::size_t i = 0; i < tabs->size(); ++i) {
        const Json& tab = (*tabs)[i];
        if (!tab.is_object()) {
          error("TUI.json: tabs[{}] is not an object", i);
          continue;
        }
        const Json* index = member(tab, "fnKeyIndex");
        const Json* sub = member(tab, "fnKeySubIndex");
        // A missing sub-index counts as 0, so a tab without one clashes with a tab of the same
        // index that states 0. Two tabs without any fnKeyIndex clash as well, both under "null".
        std::pair pair{index ? json_text(*index) : "null", sub ? json_text(*sub) : "0"};
        // emplace leaves an existing entry alone, so a third tab with the same pair is reported
        // against the first, not the second.
        const auto [first, fresh] = first_with_pair.emplace(pair, i);
        if (!fresh)
          error("TUI.json: tabs[{}] and tabs[{}] both use fnKeyIndex {} / fnKeySubIndex {}", first->second, i,
                pair.first, pair.second);
        if (const Json* name = member(tab, "tabName"); !name || !name->is_string())
          warn("tui_tab_without_name", fmt::format("TUI.json: tabs[{}] has no tabName", i), {{"tab", i}});
      }
    }
    std::vector<std::string> images = image_refs(*tui);
    // unique removes only neighbours, so the list is sorted first; an image used on many tabs then
    // gives one error.
    std::ranges::sort(images);
    images.erase(std::unique(images.begin(), images.end()), images.end());
    for (const auto& image : images) {
      // A reference that leaves the skin folder is treated like a missing file. The status does
      // not follow links, so a link is refused even if its target exists.
      const auto path_of = inside(skins, image);
      std::error_code failed;
      const auto status = path_of ? file_open::link_status(*path_of, failed) : fs::file_status{};
      if (!path_of || failed || status.type() == fs::file_type::not_found ||
          status.type() == fs::file_type::directory || status.type() == fs::file_type::symlink) {
        std::string shown;
        push_clean_text(shown, image, quoted_reference_chars);
        error("TUI.json: references image {} which is not in Plugin Skins/", shown);
      }
    }
    return tab_count;
  }

  void check_qlinks(const fs::path& skins, std::optional<std::size_t> tab_count) {
    const fs::path path = skins / "Q-Links.json";
    if (!metadata_reads(path)) {
      error("Plugin Skins/Q-Links.json missing");
      return;
    }
    const auto qlinks = read_json_limited(path);
    if (!qlinks) {
      error("Plugin Skins/Q-Links.json is not valid JSON: {}", qlinks.error());
      return;
    }
    if (!qlinks->is_object()) return;
    if (const Json* version = member(*qlinks, "version"); !is_integer_equal(version, 4))
      error("Q-Links.json: version must be 4, got {}", text_or_null(version));
    // Lets map point at a valid array in every case. A bad map is reported and then counts as
    // empty, so with four tabs the count warning follows with 0 entries.
    static const Json no_map = Json::array();
    const Json* map = &no_map;
    const Json* screen = member(*qlinks, "Screen Mode Q-Links");
    const Json* screen_map = screen && screen->is_object() ? member(*screen, "map") : nullptr;
    if (screen_map && screen_map->is_array()) {
      map = screen_map;
    } else {
      error("Q-Links.json: \"Screen Mode Q-Links\".map must be an array");
    }
    if (tab_count && map->size() != *tab_count)
      warn("qlinks_tab_count",
           fmt::format("Q-Links.json has {} tab entries but TUI.json has {} tabs", map->size(), *tab_count),
           {{"entries", map->size()}, {"tabs", *tab_count}});
    for (std::size_t i = 0; i < map->size(); ++i) {
      const Json& element = (*map)[i];
      if (!element.is_object()) {
        error("Q-Links.json: map[{}] is not an object", i);
        continue;
      }
      const Json* tab = member(element, "Tab");
      // Uses the entry's own Tab value if it has one, otherwise its position counted from 1, so
      // map[0] becomes "Tab 1".
      const std::string label = fmt::format("Tab {}", tab ? json_text(*tab) : std::to_string(i + 1));
      check_qlinks_entry(member(element, "Q-Links"), label, report_.errors);
    }
    // Optional: checked when present, with no error when absent.
    if (const Json* program = member(*qlinks, "Program Mode Q-Links"))
      check_qlinks_entry(program, "Program Mode", report_.errors);
  }

  void check_content() {
    const fs::path content = folder_ / "Content";
    std::error_code error;
    if (!fs::is_directory(content, error)) return;
    const auto listed = files::walk_files(content);
    // The total serves only a warning, so a folder that cannot be listed ends the check without a
    // message, and a file whose size cannot be read is left out of the sum.
    if (!listed) return;
    std::uint64_t total = 0;
    for (const auto& relative : *listed) {
      const auto size = fs::file_size(content / relative, error);
      if (!error) total = saturating_add(total, size);
    }
    if (total > content_warning_bytes)
      warn("content_large", "Content/ is over 256 MB; large sample sets load slowly and use the MPC's limited RAM",
           {{"limitMb", 256}});
  }

  // References, not copies: the Checker must not outlive the folder and JSON it was given.
  // check_built_plugin creates and runs it in one expression.
  const fs::path& folder_;
  const Json& plugin_;
  CheckReport report_;
};

}  // namespace

// Keeps a view of the bytes, so the buffer must outlive the reader.
ElfBytes::ElfBytes(std::span<const std::uint8_t> bytes, bool wide, bool little_endian)
    : bytes_(bytes), wide_(wide), little_endian_(little_endian) {}

// The bounds check behind all the numeric reads. add comes first, because an offset near the
// 64-bit maximum would otherwise wrap to a small end and pass. Once the end is within the buffer,
// both casts to size_t are lossless.
std::expected<std::span<const std::uint8_t>, std::string> ElfBytes::bytes_at(std::uint64_t offset,
                                                                              std::uint64_t length) const {
  auto end = add(offset, length);
  if (!end) return std::unexpected(end.error());
  if (*end > bytes_.size()) return std::unexpected("truncated ELF file");
  return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

namespace {
// Builds the number from its most significant byte down, so the result does not depend on the byte
// order of the machine running the check. The little-endian bytes 28 00 (hex) are taken as 00,
// then 28, and give 40.
template <class T>
std::expected<T, std::string> read_number(const ElfBytes& elf, std::uint64_t offset, bool little_endian) {
  auto bytes = elf.bytes_at(offset, sizeof(T));
  if (!bytes) return std::unexpected(bytes.error());
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t at = little_endian ? sizeof(T) - 1 - i : i;
    value = static_cast<T>((value << 8) | (*bytes)[at]);
  }
  return value;
}
}  // namespace

std::expected<std::uint16_t, std::string> ElfBytes::read_u16(std::uint64_t offset) const {
  return read_number<std::uint16_t>(*this, offset, little_endian_);
}
std::expected<std::uint32_t, std::string> ElfBytes::read_u32(std::uint64_t offset) const {
  return read_number<std::uint32_t>(*this, offset, little_endian_);
}
std::expected<std::uint64_t, std::string> ElfBytes::read_u64(std::uint64_t offset) const {
  return read_number<std::uint64_t>(*this, offset, little_endian_);
}
// Widens a 4-byte value to 64 bits, so callers handle both classes with the same code.
std::expected<std::uint64_t, std::string> ElfBytes::read_word(std::uint64_t offset) const {
  if (wide_) return read_u64(offset);
  auto narrow = read_u32(offset);
  if (!narrow) return std::unexpected(narrow.error());
  return *narrow;
}

// Does not fail: an offset past the end or text without a terminating zero gives an empty string.
// Other bytes go through utf8_lossy, as the names end up in messages and JSON.
std::string ElfBytes::read_str(std::uint64_t offset) const {
  if (offset >= bytes_.size()) return {};
  const auto rest = bytes_.subspan(static_cast<std::size_t>(offset));
  const auto nul = std::ranges::find(rest, std::uint8_t{0});
  if (nul == rest.end()) return {};
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(rest.data()),
                                     static_cast<std::size_t>(nul - rest.begin())));
}

// Presence is enough here: a key set to null is not missing. The result follows the order of
// REQUIRED_KEYS.
std::vector<std::string> missing_keys(const nlohmann::json& object) {
  std::vector<std::string> out;
  for (const auto key : REQUIRED_KEYS)
    if (!member(object, key)) out.emplace_back(key);
  return out;
}

std::optional<std::vector<std::uint32_t>> parse_version(std::string_view text, std::size_t max_parts) {
  const std::string_view trimmed = trim_unicode_blanks(text);
  std::vector<std::uint32_t> out;
  for (std::size_t start = 0;;) {
    const std::size_t dot = trimmed.find('.', start);
    const std::string_view piece = trimmed.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (piece.empty() || out.size() == max_parts) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after each digit, which keeps the 64-bit value far from overflowing however long
      // the piece is.
      if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    out.push_back(static_cast<std::uint32_t>(value));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// The link field is an index into the section list and comes from the file, so it is checked
// before use.
std::expected<SectionHeader, std::string> linked_strings(const ElfSummary& elf, const SectionHeader& section) {
  if (section.link >= elf.sections.size()) return std::unexpected("a section links to a missing string table");
  return elf.sections[section.link];
}

std::optional<std::array<std::uint32_t, 3>> max_version(const std::vector<std::string>& names,
                                                        std::string_view prefix) {
  std::optional<std::array<std::uint32_t, 3>> best;
  for (const auto& name : names) {
    if (!name.starts_with(prefix)) continue;
    // At most three parts, so the copy below fits the array, and missing parts stay 0: GLIBC_2.4
    // becomes 2, 4, 0. A name such as GLIBC_PRIVATE does not parse and is skipped.
    const auto parts = parse_version(std::string_view(name).substr(prefix.size()), 3);
    if (!parts) continue;
    std::array<std::uint32_t, 3> triple{};
    std::ranges::copy(*parts, triple.begin());
    if (!best || triple > *best) best = triple;
  }
  return best;
}

std::expected<nlohmann::json, std::string> read_json_limited(const std::filesystem::path& path) {
  auto bytes = build::read_file_limited(path, max_screen_file_bytes);
  if (!bytes) return std::unexpected(bytes.error().message);
  // Deeper values than any screen file needs would only exhaust the stack
  // of the code that walks them.
  const Json::parser_callback_t depth_limit = [](int depth, Json::parse_event_t event, Json&) {
    // Throws because returning false would only discard the value and go on parsing. The outermost
    // value has depth 0, so exactly max_json_depth levels are accepted.
    if (depth >= max_json_depth && (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start))
      throw std::length_error(fmt::format("nesting deeper than {} levels", max_json_depth));
    return true;
  };
  // One handler covers both malformed text and the depth limit, so callers get a message either
  // way.
  try {
    return Json::parse(*bytes, depth_limit);
  } catch (const std::exception& failure) {
    return std::unexpected(failure.what());
  }
}

// Finds image names at any depth, with an explicit stack instead of recursion. The result follows
// the order of the walk, not of the document, and may hold duplicates; check_tui sorts and reduces
// it.
std::vector<std::string> image_refs(const nlohmann::json& value) {
  std::vector<std::string> out;
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* at = pending.back();
    pending.pop_back();
    if (at->is_object()) {
      for (const auto& [key, item] : at->items()) {
        if ((key == "image" || key == "onImage" || key == "offImage" || key == "filmStrip") && item.is_string() &&
            !item.get_ref<const std::string&>().empty())
          out.push_back(item.get<std::string>());
        // Pushed even under an image key, so an object or array stored there is searched too.
        pending.push_back(&item);
      }
    } else if (at->is_array()) {
      for (const auto& item : *at) pending.push_back(&item);
    }
  }
  return out;
}

// value may be null for a missing member, which is reported like a value of the wrong type. Each
// bad item adds its own error, and the loop goes on.
void check_qlinks_entry(const nlohmann::json* value, std::string_view label, std::vector<std::string>& errors) {
  if (!value || !value->is_object()) {
    errors.push_back(fmt::format("Q-Links.json: {} is not an object", label));
    return;
  }
  for (const auto& [key, item] : value->items()) {
    // Accepts -1 and up to the largest signed 64-bit number. The unsigned branch guards the upper
    // end and the signed one the lower, so -2, 1.5 and "3" all fail.
    const bool passes = item.is_number_integer() &&
                        (item.is_number_unsigned() ? item.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()
                                                   : item.get<std::int64_t>() >= -1);
    if (!passes) errors.push_back(fmt::format("Q-Links.json: {} {} = {} is not -1 or a parameter index", label, key, json_text(item)));
  }
}

CheckReport check_built_plugin(const std::filesystem::path& folder, const nlohmann::json& plugin_json) {
  // Used when plugin.json is not an object: the checks then list the required keys as missing. It
  // is static, so the reference held by the Checker stays valid.
  static const Json empty = Json::object();
  // Its values are quoted in messages and kept in warnings, and writing
  // such a value out recurses once per level.
  if (nests_deeper_than(plugin_json, max_json_depth))
    return {{fmt::format("plugin.json nests values deeper than {} levels", max_json_depth)}, {}};
  return Checker(folder, plugin_json.is_object() ? plugin_json : empty).run();
}

}  // namespace velmora::github::elf
