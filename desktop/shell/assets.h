// The embedded files the shell serves: tables of brotli-compressed entries
// made at build time, looked up by path, decompressed on each request.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace velmora::shell
