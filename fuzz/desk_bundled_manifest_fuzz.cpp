// The included-packages manifest as any text: what is accepted keeps every
// rule of an entry, and nothing else is accepted.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "desktop/catalog/bundled_manifest.h"

using namespace velmora::catalog;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = bundled::parse_manifest(text, "/res/olvo-plugins");
  if (!read) {
    // A refusal must carry this one code and reason. The params are tested first because they are
    // optional and are dereferenced next.
    require(read.error().code == velmora::ErrorCode::BadPackage);
    require(read.error().params && (*read.error().params)["reason"] == "bad_manifest");
    return 0;
  }
  require(!read->empty() && read->size() <= bundled::kMaxPackages);
  std::set<std::string> ids, folders;
  for (const auto& p : *read) {
    require(!p.id.empty() && p.id.size() <= 80 && !p.name.empty() && !p.manufacturer.empty());
    require(velmora::is_valid_folder_name(p.folder));
    require(p.kind == "instrument" || p.kind == "effect");
    // insert() reports false for a value already present, so two packages sharing an id or a
    // folder abort here, even when their other fields differ.
    require(ids.insert(p.id).second && folders.insert(p.folder).second);
    require(p.presets.size() <= bundled::kKeptPresets && p.tags.size() <= velmora::max_short_strings);
    require(p.bundled && p.source == maker_source_name && p.versions.size() == 1);
    const auto& v = p.versions[0];
    // Each package has a single version with a single local file, and it must serve at least one
    // of the two CPU kinds.
    require(v.files.size() == 1 && v.files[0].local && (v.arm32 || v.arm64));
    // 64 is the length of a SHA-256 written in hex, 32 bytes at two digits each. Only the length
    // is checked here, not the digits.
    require(v.size >= 1 && v.size <= bundled::kMaxPackageSize && v.sha256.size() == 64);
  }
  return 0;
}
