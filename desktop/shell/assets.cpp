/*
 * Finds embedded files by path and turns them into answers for the page. serve_front_end unpacks
 * the file on each call, while AssetCache unpacks an entry at most once and can hand out the
 * stored Brotli bytes as they are. Both use the same path fallback for front-end pages and put the
 * bridge script into HTML.
 */
#include "desktop/shell/assets.h"

#include <algorithm>
#include <cctype>

#include <brotli/decode.h>

namespace velmora::shell {

// A binary search, so entries must be sorted by path in ascending byte order.
const AssetEntry* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  return it != entries.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> decompress(const AssetEntry& entry) {
  std::string out(entry.original_size, '\0');
  // Goes in as the room available and comes back as the bytes written; a stream that unpacks to
  // less than original_size is refused too.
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
  // Only the page's characters are lowered, so the needle must be lower case already.
  auto find_ci = [&](std::string_view needle) {
    auto it = std::search(html.begin(), html.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it == html.end() ? std::string_view::npos : static_cast<std::size_t>(it - html.begin());
  };
  // The tag goes before the first script, so the bridge is there when the page's own scripts run.
  // Without a script it goes before the head's end, or else at the very start.
  std::size_t at = find_ci("<script");
  if (at == std::string_view::npos) at = find_ci("</head");
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(html.size() + kBridgeScriptTag.size());
  out.append(html.substr(0, at)).append(kBridgeScriptTag).append(html.substr(at));
  return out;
}

const AssetEntry* find_front_end(const AssetTable& table, std::string_view path) {
  std::string base(path);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const AssetEntry* entry = nullptr;
  // "/about/" tries "/about", "/about.html" and "/about/index.html". For "/" the base is left out
  // of the last one, which avoids "//index.html".
  for (const std::string& candidate : {base, base + ".html", (base == "/" ? "" : base) + "/index.html"}) {
    if ((entry = table.find(candidate))) break;
  }
  // An unknown path gets the main page, so null means that the table lacks even that.
  if (!entry) entry = table.find("/index.html");
  return entry;
}

std::optional<ServedFile> serve_front_end(const AssetTable& table, std::string_view path) {
  const AssetEntry* entry = find_front_end(table, path);
  if (!entry) return std::nullopt;
  auto body = decompress(*entry);
  if (!body) return std::nullopt;
  ServedFile file{std::string(entry->path), std::string(content_type_for(entry->path)), std::move(*body), false};
  file.html = file.content_type == "text/html";
  if (file.html) file.body = add_bridge_script(file.body);
  return file;
}

bool accepts_brotli(std::string_view accept_encoding) {
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  auto lower = [](std::string_view t) {
    std::string out(t);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    auto semi = item.find(';');
    // The first "br" item decides; a "*" is not taken as Brotli.
    if (lower(trim(item.substr(0, semi))) != "br") continue;
    if (semi == std::string_view::npos) return true;
    // "q=0", "q=0.0", "q=0.000" refuse it; any other weight takes it.
    std::string weight = lower(trim(item.substr(semi + 1)));
    if (!weight.starts_with("q=")) return true;
    std::string_view q = std::string_view(weight).substr(2);
    // After the leading zero, "0.000" has only dots and zeros and is refused, while "0.5" still
    // has a 5 and is accepted.
    return !(q.starts_with('0') && q.substr(1).find_first_not_of(".0") == std::string_view::npos);
  }
  return false;
}

AssetCache::AssetCache(const AssetTable& table)
    : table_(table), slots_(std::make_unique<Slot[]>(table.entries.size())) {}

std::optional<AssetCache::File> AssetCache::front_end(std::string_view path, bool brotli) const {
  return serve(find_front_end(table_, path), brotli);
}

std::optional<AssetCache::File> AssetCache::exact(std::string_view path, bool brotli) const {
  return serve(table_.find(path), brotli);
}

std::optional<AssetCache::File> AssetCache::serve(const AssetEntry* entry, bool brotli) const {
  if (!entry) return std::nullopt;
  File file;
  file.entry = entry;
  file.content_type = content_type_for(entry->path);
  file.html = file.content_type == "text/html";
  // HTML is never sent as stored, since the script has to be inserted into the unpacked text.
  if (brotli && !file.html) {
    file.body = std::string_view(reinterpret_cast<const char*>(entry->data), entry->size);
    file.brotli = true;
    return file;
  }
  // The slot is found by the entry's position, so entry must point into table_.entries.
  Slot& slot = slots_[static_cast<std::size_t>(entry - table_.entries.data())];
  // Requests arriving together wait for one unpacking. A failed one is remembered as an empty body
  // and not tried again.
  std::call_once(slot.once, [&] {
    slot.body = decompress(*entry);
    if (slot.body && file.html) slot.body = add_bridge_script(*slot.body);
  });
  if (!slot.body) return std::nullopt;
  file.body = *slot.body;
  return file;
}

}  // namespace velmora::shell
