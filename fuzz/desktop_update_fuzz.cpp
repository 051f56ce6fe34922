// The update check's readers as any text: the version page's version text
// and update-check.json. A memory read back writes and reads as itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/catalog/update_check.h"

using namespace velmora;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto version = update::parse_version(text)) {
    require(text.size() <= 17);
    require(update::newer_version(text).has_value() == (*version > std::array<std::uint32_t, 3>{0, 1, 1}));
  } else {
    require(!update::newer_version(text));
  }
  const update::Memory memory = update::read_memory(text.substr(0, update::max_memory_bytes));
  require(update::read_memory(update::memory_text(memory)) == memory);
  return 0;
}
