// The daily question to the maker's version page: which app version is the
// newest. The question also marks the first one of a day, a month and of
// this computer's life, so the maker can count installations. What the app
// remembers between questions lives in update-check.json.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/base/error.h"
#include "desktop/catalog/catalog_context.h"

namespace velmora::update {

inline constexpr std::string_view version_page = "https://olvoplugins.com/velmora/version.php";
inline constexpr std::size_t max_answer_bytes = 4096;
inline constexpr std::size_t max_memory_bytes = 4096;

// Three dot-separated parts of 1 to 5 ASCII digits each; none otherwise.
std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view text);
// The text when it is a version above the app's own.
std::optional<std::string> newer_version(std::string_view text);

struct Memory {
  std::string day;
  std::optional<std::string> latest;
  std::string counted;
  bool operator==(const Memory&) const = default;
};

// The memory from the file's first bytes; anything but an object of these
// members (later keys ignored) gives the defaults.
Memory read_memory(std::string_view text);
// {"day":...,"latest":...,"counted":...}, compact.
std::string memory_text(const Memory& memory);
// Written atomically; io "cannot write <path>: ..." on failure.
Result<void> save_check_state(const std::filesystem::path& path, const Memory& memory);
// io "cannot remove <path>: ..." unless the removal succeeded.
Result<void> remove_error(const std::filesystem::path& path, const std::error_code& removal);

struct QuestionFailure {
  Error error;
  bool counted = true;  // the server may have counted the question
};

// Asks the version page; the "latest" text as sent, or the failure.
std::expected<std::string, QuestionFailure> fetch_latest_version(const catalog::client::CatalogContext& context,
                                                                 const std::string& address);

// Today in UTC as YYYY-MM-DD, or the date a test set.
std::string today();
namespace testing {
void set_today(std::optional<std::string> day);
}  // namespace testing

}  // namespace velmora::update
