#include "desktop/commands/release_slot.h"

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/base/log.h"
#include "desktop/commands/settings.h"
#include "desktop/packages/files.h"
#include "desktop/packages/text.h"

namespace velmora::commands {
namespace {

constexpr std::size_t kFileLimit = 16;
constexpr unsigned kSlots = 100;

// A decimal byte value (0 to 255, an optional "+" first), as the file may
// hold it.
std::optional<unsigned> parse_byte(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

// Uniform over 0..99: draws from the top sliver that would favour low
// numbers are drawn again.
std::uint8_t draw_slot() {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t fair = max - (max % kSlots + 1) % kSlots;
  for (;;) {
    std::uint64_t drawn = files::random_draw();
    if (drawn <= fair) return static_cast<std::uint8_t>(drawn % kSlots);
  }
}

}  // namespace

Result<std::uint8_t> release_slot(const shell::App& app) {
  auto folder = settings_folder(app);
  if (!folder) return std::unexpected(folder.error());
  const auto path = *folder / "release-slot";
  if (auto text = read_text_file_capped(path, kFileLimit)) {
    if (auto value = parse_byte(trim_unicode_blanks(*text)); value && *value < kSlots) {
      return static_cast<std::uint8_t>(*value);
    }
  }
  const std::uint8_t slot = draw_slot();
  // The settings folder may not exist yet on the first start.
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  if (!error) {
    if (auto written = files::write_file_atomic(path, std::to_string(slot)); !written) error = written.error();
  }
  if (error) {
    logging::warn(logging::targets::commands, "could not keep the place in gradual releases",
                  {logging::text("error", io_error("cannot write", path, error).message)});
  }
  return slot;
}

}  // namespace velmora::commands
