// The signed release list and its base64url reader as any text, with a fixed
// key table: whatever is accepted keeps every rule of an entry.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/catalog/releases.h"

using namespace velmora;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = base64url_decode(text)) require(bytes->size() == text.size() * 3 / 4);
  static const auto keys = releases::signing_keys();
  require(keys.size() == 2);
  const std::uint8_t slot = size == 0 ? 0 : data[0] % 100;
  const auto list = releases::fetch_releases(text, keys, slot, "https://releases.example/v");
  if (!list) {
    require(list.error().code == ErrorCode::Io && !list.error().params);
    return 0;
  }
  require(list->size() <= releases::kMaxEntries);
  for (const auto& entry : *list) {
    require(releases::is_valid_platform(entry.platform) && releases::is_valid_version(entry.version));
    require(entry.file.size >= 1 && entry.file.size <= releases::kMaxReleaseSize && entry.file.sha256.size() == 64);
    require(entry.file.url.starts_with("https://releases.example/v/velmora-" + entry.version + "-"));
    require(entry.released_at.size() <= 10);
  }
  return 0;
}
