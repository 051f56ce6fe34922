// The zip's own records, read beside the zip library: the library hands
// names over with their NUL bytes turned into blanks and never shows where
// an entry's bytes lie, so overlapping entries, shared local headers and
// local headers that tell another name, method or encryption than the
// directory would pass unseen. Every number read here is outside input and
// is range-checked against the file before it is used.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "desktop/packages/entry_names.h"
#include "desktop/packages/zip.h"

namespace velmora::package::zip {
namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint64_t end_size = 22;
constexpr std::uint64_t largest_tail = end_size + 65535;  // the end record and the longest comment
constexpr std::uint64_t locator_size = 20;
constexpr std::uint64_t zip64_end_size = 56;
constexpr std::uint64_t central_size = 46;
constexpr std::uint64_t local_size = 30;
constexpr std::uint32_t marked32 = 0xFFFFFFFFu;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(u16(p)) | (static_cast<std::uint32_t>(u16(p + 2)) << 16);
}
std::uint64_t u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

Error unsafe(std::string message) { return with_reason(PackageRefusal::UnsafeZip, std::move(message)); }

Error ambiguous() { return unsafe("the zip's directory can be read in more than one way"); }

Error read_failure() { return with_reason(PackageRefusal::Damaged, "cannot read the zip: read error"); }

class Reader {
 public:
  Reader(const ReadAt& read, std::uint64_t size) : read_(read), size_(size) {}

  // Exactly `length` bytes at `offset`, none of them past the end.
  bool at(std::uint64_t offset, void* into, std::size_t length) const {
    if (offset > size_ || size_ - offset < length) return false;
    return length == 0 || read_(offset, static_cast<char*>(into), length);
  }
  std::uint64_t size() const { return size_; }

 private:
  const ReadAt& read_;
  std::uint64_t size_;
};

struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
};

// The end record nearest the end of the file and the zip64 records it leads
// to, the plain values agreeing with the zip64 ones wherever they are not
// marked. Another end record in the tail that leads to a directory too is a
// second way of reading the zip.
Result<Directory> find_directory(const Reader& file) {
  if (file.size() < end_size) return std::unexpected(ambiguous());
  const std::uint64_t tail_length = std::min(file.size(), largest_tail);
  const std::uint64_t tail_start = file.size() - tail_length;
  std::vector<unsigned char> tail(tail_length);
  if (!file.at(tail_start, tail.data(), tail.size())) return std::unexpected(read_failure());
  std::vector<std::uint64_t> ends;  // nearest the end first
  for (std::uint64_t at = tail_length - end_size + 1; at-- > 0;)
    if (u32(&tail[at]) == end_signature) ends.push_back(at);
  if (ends.empty()) return std::unexpected(ambiguous());
  const auto has_locator = [&](std::uint64_t end) {
    return end >= locator_size && u32(&tail[end - locator_size]) == zip64_locator_signature;
  };
  for (std::size_t i = 1; i < ends.size(); ++i) {
    const unsigned char* record = &tail[ends[i]];
    const std::uint32_t offset = u32(record + 16);
    std::array<unsigned char, 4> head{};
    if ((offset == marked32 && has_locator(ends[i])) ||
        (offset != marked32 && file.at(offset, head.data(), head.size()) && u32(head.data()) == central_signature))
      return std::unexpected(ambiguous());
  }
  const std::uint64_t end = ends.front();
  const unsigned char* record = &tail[end];
  Directory directory{u32(record + 16), u32(record + 12), u16(record + 10)};
  if (u16(record + 8) != directory.count) return std::unexpected(ambiguous());
  const bool marked = directory.size == marked32 || directory.offset == marked32 || directory.count == 0xFFFF;
  if (has_locator(end)) {
    std::array<unsigned char, zip64_end_size> zip64{};
    const std::uint64_t at = u64(&tail[end - locator_size + 8]);
    if (!file.at(at, zip64.data(), zip64.size()) || u32(zip64.data()) != zip64_end_signature)
      return std::unexpected(ambiguous());
    const Directory wide{u64(&zip64[48]), u64(&zip64[40]), u64(&zip64[32])};
    if (u64(&zip64[24]) != wide.count || (directory.count != 0xFFFF && directory.count != wide.count) ||
        (directory.size != marked32 && directory.size != wide.size) ||
        (directory.offset != marked32 && directory.offset != wide.offset))
      return std::unexpected(ambiguous());
    directory = wide;
  } else if (marked) {
    return std::unexpected(ambiguous());
  }
  if (directory.size > file.size() || directory.offset > file.size() - directory.size)
    return std::unexpected(ambiguous());
  return directory;
}

// The entry's local header: where its data begins and what it says.
bool read_local(const Reader& file, StoredEntry& entry) {
  std::array<unsigned char, local_size> header{};
  if (!file.at(entry.offset, header.data(), header.size()) || u32(header.data()) != local_signature) return false;
  const std::uint16_t name_length = u16(&header[26]);
  const std::uint16_t extra_length = u16(&header[28]);
  std::string name(name_length, '\0');
  if (!file.at(entry.offset + local_size, name.data(), name.size())) return false;
  entry.local = true;
  entry.local_flags = u16(&header[6]);
  entry.local_method = u16(&header[8]);
  entry.local_name_agrees = name == entry.name;
  entry.data = entry.offset + local_size + name_length + extra_length;
  return true;
}

std::string text_of(const StoredEntry& entry) { return entry_name_text(entry.name); }

}  // namespace

Result<StoredZip> read_stored_zip(const ReadAt& read, std::uint64_t size) {
  const Reader file(read, size);
  auto directory = find_directory(file);
  if (!directory) return std::unexpected(std::move(directory.error()));
  StoredZip stored;
  stored.directory = directory->offset;
  stored.count = directory->count;
  // Beyond the limit the zip is refused for its count before any entry is
  // looked at.
  if (directory->count > entry_count_limit) return stored;
  std::vector<unsigned char> bytes(directory->size);
  if (!file.at(directory->offset, bytes.data(), bytes.size())) return std::unexpected(read_failure());
  std::uint64_t at = 0;
  stored.entries.reserve(directory->count);
  for (std::uint64_t i = 0; i < directory->count; ++i) {
    if (bytes.size() - at < central_size || u32(&bytes[at]) != central_signature) return std::unexpected(ambiguous());
    const unsigned char* h = &bytes[at];
    const std::uint64_t name_length = u16(h + 28), extra_length = u16(h + 30), comment_length = u16(h + 32);
    const std::uint64_t total = central_size + name_length + extra_length + comment_length;
    if (bytes.size() - at < total) return std::unexpected(ambiguous());
    StoredEntry entry;
    entry.flags = u16(h + 8);
    entry.method = u16(h + 10);
    entry.compressed = u32(h + 20);
    entry.size = u32(h + 24);
    entry.offset = u32(h + 42);
    entry.name.assign(reinterpret_cast<const char*>(h + central_size), name_length);
    // The zip64 values come in a fixed order, each only where its plain
    // field is marked.
    const unsigned char* extra = h + central_size + name_length;
    for (std::uint64_t e = 0; extra_length - e >= 4;) {
      const std::uint64_t field_size = u16(extra + e + 2);
      if (extra_length - e - 4 < field_size) break;
      if (u16(extra + e) == 1) {
        std::uint64_t used = 0;
        for (std::uint64_t* field : {&entry.size, &entry.compressed, &entry.offset}) {
          if (*field != marked32 || field_size - used < 8) continue;
          *field = u64(extra + e + 4 + used);
          used += 8;
        }
      }
      e += 4 + field_size;
    }
    if (entry.compressed > size || entry.offset > size) return std::unexpected(ambiguous());
    read_local(file, entry);
    stored.entries.push_back(std::move(entry));
    at += total;
  }
  // Headers past the counted ones are entries that readers walking the whole
  // directory see and others do not.
  if (at != bytes.size()) return std::unexpected(ambiguous());
  return stored;
}

std::optional<Error> check_stored_entries(const StoredZip& stored) {
  const auto& entries = stored.entries;
  for (const auto& entry : entries)
    if (!entry.local)
      return with_reason(PackageRefusal::Damaged,
                         fmt::format("cannot read the zip: no local header for {}", text_of(entry)));
  // By the place of their local headers, each entry's header and data end
  // before the next one begins, and the last before the directory: a few
  // kilobytes of deflate data pointed at by many entries unpack again and
  // again under other names.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].offset < entries[b].offset; });
  for (std::size_t k = 0; k < order.size(); ++k) {
    const StoredEntry& entry = entries[order[k]];
    const StoredEntry* next = k + 1 < order.size() ? &entries[order[k + 1]] : nullptr;
    if (next && next->offset == entry.offset)
      return unsafe(fmt::format("the zip has two entries with one local header ({} and {})", text_of(entry),
                                text_of(*next)));
    const std::uint64_t limit = next ? next->offset : stored.directory;
    // Both terms are at most the file size: no wrap.
    if (entry.data > limit || entry.compressed > limit - entry.data)
      return unsafe(next ? fmt::format("the zip has overlapping entries ({} and {})", text_of(entry), text_of(*next))
                         : fmt::format("the zip has an entry overlapping its directory ({})", text_of(entry)));
  }
  // Readers that go by local headers unpack by their name, method and
  // encryption bit: they must be the directory's.
  for (const auto& entry : entries) {
    const std::string_view what = !entry.local_name_agrees             ? "name"
                                  : entry.local_method != entry.method ? "compression"
                                  : ((entry.local_flags ^ entry.flags) & 1) != 0 ? "encryption"
                                                                                 : "";
    if (!what.empty())
      return unsafe(fmt::format("the zip's local and central headers disagree about the {} of {}", what,
                                text_of(entry)));
  }
  return std::nullopt;
}

Error ambiguous_directory() { return ambiguous(); }

}  // namespace velmora::package::zip
