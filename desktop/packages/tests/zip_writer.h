// A small zip writer for test fixtures. Unlike ordinary zip tools it writes
// whatever central directory it is told to: repeated names, raw name bytes,
// any method, made-by system and attributes, an encryption flag, declared
// sizes that the written data does not have, local headers that tell
// otherwise than the directory, and entries sharing one local header.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/packages/tests/temp_folder.h"

namespace velmora::testing {

struct ZipEntry {
  std::string name;  // raw bytes
  std::string data;
  std::uint16_t method = 8;                  // 0 stored, 8 deflate, others written as stored bytes
  std::optional<std::uint32_t> declared;    // the unpacked size the directory claims
  std::uint8_t system = 3;                   // made by: 0 DOS, 3 Unix
  std::uint32_t attributes = 0100644u << 16;  // external attributes
  bool encrypted = false;
  std::optional<std::uint32_t> crc;  // a wrong CRC-32 when set
  // What the local header says where it differs from the directory.
  std::optional<std::string> local_name;
  std::optional<std::uint16_t> local_method;
  std::optional<bool> local_encrypted;
  // The directory points at this earlier entry's local header, and nothing
  // of this entry's own is written.
  std::optional<std::size_t> header_of;
  std::optional<std::uint32_t> packed_declared;  // the compressed size both headers claim
};

inline std::string deflate_raw(std::string_view data) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

class ZipBytes {
 public:
  void add(ZipEntry entry) { entries_.push_back(std::move(entry)); }
  void file(std::string name, std::string data) { add({std::move(name), std::move(data)}); }
  void folder(std::string name) { add({std::move(name), "", 0, {}, 3, 040755u << 16}); }
  ZipEntry& at(std::size_t index) { return entries_.at(index); }

  std::string bytes() const {
    std::string out, directory;
    std::vector<std::uint32_t> offsets;
    for (const auto& e : entries_) {
      const auto crc = e.crc.value_or(static_cast<std::uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
      const std::string packed = e.method == 8 ? deflate_raw(e.data) : e.data;
      const std::uint32_t size = e.declared.value_or(static_cast<std::uint32_t>(e.data.size()));
      const std::uint32_t packed_size = e.packed_declared.value_or(static_cast<std::uint32_t>(packed.size()));
      const std::uint16_t flags = (e.encrypted ? 1 : 0);
      const auto offset = e.header_of ? offsets.at(*e.header_of) : static_cast<std::uint32_t>(out.size());
      offsets.push_back(offset);
      if (!e.header_of) {
        const std::string local_name = e.local_name.value_or(e.name);
        put32(out, 0x04034b50), put16(out, 20), put16(out, e.local_encrypted.value_or(e.encrypted) ? 1 : 0);
        put16(out, e.local_method.value_or(e.method)), put32(out, 0);
        put32(out, crc), put32(out, packed_size), put32(out, size);
        put16(out, static_cast<std::uint16_t>(local_name.size())), put16(out, 0);
        out += local_name;
        out += packed;
      }
      put32(directory, 0x02014b50), put16(directory, static_cast<std::uint16_t>(e.system << 8 | 20));
      put16(directory, 20), put16(directory, flags), put16(directory, e.method), put32(directory, 0);
      put32(directory, crc), put32(directory, packed_size), put32(directory, size);
      put16(directory, static_cast<std::uint16_t>(e.name.size())), put16(directory, 0), put16(directory, 0);
      put16(directory, 0), put16(directory, 0), put32(directory, e.attributes), put32(directory, offset);
      directory += e.name;
    }
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50), put16(out, 0), put16(out, 0);
    put16(out, static_cast<std::uint16_t>(entries_.size())), put16(out, static_cast<std::uint16_t>(entries_.size()));
    put32(out, static_cast<std::uint32_t>(directory.size())), put32(out, directory_offset), put16(out, 0);
    return out;
  }

  std::filesystem::path write(const TempFolder& folder, std::string_view name = "package.zip") const {
    const auto path = folder / name;
    write_file(path, bytes());
    return path;
  }

 private:
  static void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF)), out.push_back(static_cast<char>(v >> 8));
  }
  static void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF)), put16(out, static_cast<std::uint16_t>(v >> 16));
  }
  std::vector<ZipEntry> entries_;
};

}  // namespace velmora::testing
