/*
 * Reads the identification bytes and the type and machine fields of an ELF header, and maps a
 * matching class and machine pair to an ArmKind.
 */
#include "desktop/packages/elf_check.h"

namespace velmora::package::manifest {

std::expected<ArmKind, std::string_view> elf_check(std::span<const std::uint8_t> head) {
  // The machine field ends at byte 19, so 20 bytes cover every read below.
  if (head.size() < 20 || head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F')
    return std::unexpected("not an ELF library");
  if (head[5] != 1) return std::unexpected("not a little-endian library");
  const auto u16 = [&](std::size_t at) { return static_cast<unsigned>(head[at] | (head[at + 1] << 8)); };
  constexpr unsigned et_dyn = 3, em_arm = 40, em_aarch64 = 183;
  if (u16(16) != et_dyn) return std::unexpected("not a shared library (ET_DYN)");
  if (head[4] == 1 && u16(18) == em_arm) return ArmKind::Arm32;
  if (head[4] == 2 && u16(18) == em_aarch64) return ArmKind::Arm64;
  return std::unexpected("not an ARM library");
}

}  // namespace velmora::package::manifest
