#include "desktop/shell/assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace velmora::shell {

const AssetEntry* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  return it != entries.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> decompress(const AssetEntry& entry) {
  std::string out(entry.original_size, '\0');
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(entry.size, entry.data, &size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry.original_size) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},      {".svg", "image/svg+xml"},  {".webp", "image/webp"},
      {".png", "image/png"},     {".json", "application/json"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},  {".txt", "text/plain"},
  };
  for (auto [ending, type] : types) {
    if (path.ends_with(ending)) return type;
  }
  return "application/octet-stream";
}

std::string add_bridge_script(std::string_view html) {
  auto find_ci = [&](std::string_view needle) {
    auto it = std::search(html.begin(), html.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it == html.end() ? std::string_view::npos : static_cast<std::size_t>(it - html.begin());
  };
  std::size_t at = find_ci("<script");
  if (at == std::string_view::npos) at = find_ci("</head");
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(html.size() + kBridgeScriptTag.size());
  out.append(html.substr(0, at)).append(kBridgeScriptTag).append(html.substr(at));
  return out;
}

std::optional<ServedFile> serve_front_end(const AssetTable& table, std::string_view path) {
  std::string base(path);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const AssetEntry* entry = nullptr;
  for (const std::string& candidate : {base, base + ".html", (base == "/" ? "" : base) + "/index.html"}) {
    if ((entry = table.find(candidate))) break;
  }
  if (!entry) entry = table.find("/index.html");
  if (!entry) return std::nullopt;
  auto body = decompress(*entry);
  if (!body) return std::nullopt;
  ServedFile file{std::string(entry->path), std::string(content_type_for(entry->path)), std::move(*body), false};
  file.html = file.content_type == "text/html";
  if (file.html) file.body = add_bridge_script(file.body);
  return file;
}

}  // namespace velmora::shell
