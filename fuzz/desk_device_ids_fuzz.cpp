// The configuration manager's device ids and the storage description, as
// the Windows drive list reads them: any bytes give ids or none, never more
// than the text holds, and a description shorter than its fixed part tells
// nothing.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "desktop/drives/usb_mpc.h"
#include "desktop/drives/windows_volumes.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view id(reinterpret_cast<const char*>(data), size);
  namespace win = velmora::usbmpc::windows;
  if (win::parse_usb_id(id)) require(size >= 4 + 8 + 1 + 8);
  if (win::is_interface_id(id)) require(size >= 4);
  const auto facts = velmora::drives::windows_volumes::storage_facts(std::span(data, size));
  if (size < 32) require(facts == velmora::drives::windows_volumes::StorageFacts{});
  return 0;
}
