// Whether a library is an ARM shared library the MPC can load, and for
// which CPU kind, from its first bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace velmora::package::manifest {

enum class ArmKind : bool { Arm32 = false, Arm64 = true };

// The first bytes of the file (callers read 64; 20 are enough). Fails with
// "not an ELF library", "not a little-endian library", "not a shared library
// (ET_DYN)" or "not an ARM library", checked in that order.
std::expected<ArmKind, std::string_view> elf_check(std::span<const std::uint8_t> head);

}  // namespace velmora::package::manifest
