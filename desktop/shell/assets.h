// The embedded files the shell serves: tables of brotli-compressed entries
// made at build time, looked up by path. A browser that takes brotli gets
// the stored bytes as they are; otherwise each entry is unpacked once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

struct AssetEntry {
  std::string_view path;  // with a leading "/"
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by path
  const AssetEntry* find(std::string_view path) const;
};

// The tables made from desktop/ui (or a test folder), from the shell's own
// files (bridge.js) and from the icons.
const AssetTable& front_end_assets();
const AssetTable& shell_assets();

std::optional<std::string> decompress(const AssetEntry& entry);

// By the file's kind: text/html, text/javascript, text/css, image/svg+xml,
// image/webp, ...; application/octet-stream when unknown.
std::string_view content_type_for(std::string_view path);

inline constexpr std::string_view kBridgeScriptTag = R"(<script src="/__shell/bridge.js"></script>)";
inline constexpr std::string_view kBridgePath = "/__shell/bridge.js";

// Puts the bridge's script tag before the page's first script, else before
// </head>, else at the start, so the bridge exists before any page script.
std::string add_bridge_script(std::string_view html);

struct ServedFile {
  std::string path;  // the entry that answered
  std::string content_type;
  std::string body;
  bool html = false;
};

// The page's files: the path as asked, then with ".html", then with
// "/index.html", and at last "/index.html" itself. HTML gains the bridge tag.
std::optional<ServedFile> serve_front_end(const AssetTable& table, std::string_view path);
// The entry that lookup finds, or null.
const AssetEntry* find_front_end(const AssetTable& table, std::string_view path);

// Whether an Accept-Encoding value takes "br" (not with q=0).
bool accepts_brotli(std::string_view accept_encoding);

// One table's entries, each unpacked on first use and kept; HTML with the
// bridge tag. Any thread may ask.
class AssetCache {
 public:
  explicit AssetCache(const AssetTable& table);

  struct File {
    const AssetEntry* entry = nullptr;
    std::string_view content_type;
    bool html = false;
    // The bytes to send: the stored brotli stream when `brotli` (HTML never,
    // since it gains the tag), else the unpacked file.
    std::string_view body;
    bool brotli = false;
  };
  // By the front end's lookup, or (exact) one path of the table. Nothing
  // when there is no such entry or it does not unpack.
  std::optional<File> front_end(std::string_view path, bool brotli) const;
  std::optional<File> exact(std::string_view path, bool brotli) const;

 private:
  std::optional<File> serve(const AssetEntry* entry, bool brotli) const;

  struct Slot {
    std::once_flag once;
    std::optional<std::string> body;
  };
  const AssetTable& table_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace velmora::shell
