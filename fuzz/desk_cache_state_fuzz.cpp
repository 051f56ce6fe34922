// The catalog cache state file as any text: never a crash, and what is
// written once reads back as the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/catalog/refresh.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::catalog::client;
  const CacheState state = parse_cache_state(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string written = cache_state_text(state);
  if (cache_state_text(parse_cache_state(written)) != written) std::abort();
  return 0;
}
