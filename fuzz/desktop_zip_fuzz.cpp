// Package zips as the desktop checks them, from memory: the first byte picks
// what runs (the strict layout check, the upload-mode check, or both), the
// rest is the zip. The same bytes also go, as text, through the
// plugin-meta.xml attribute reader and the version.xml tag finder. Every
// refusal is a bad_package error with a known reason and a UTF-8 message.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "desktop/packages/package_check.h"
#include "desktop/packages/text.h"
#include "desktop/packages/zip.h"

using namespace velmora;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void require_refusal(const Error& error) {
  require(error.code == ErrorCode::BadPackage);
  require(error.params && error.params->contains("reason"));
  const auto reason = error.params->at("reason").get<std::string>();
  bool known = false;
  for (std::size_t i = 0; i < package::refusal_count; ++i)
    known = known || reason == package::refusal_code(static_cast<package::PackageRefusal>(i));
  require(known);
  require(is_valid_utf8(error.message) && !error.message.empty());
}

void require_inspection(const package::check::PackageInspection& inspection) {
  require(!inspection.name.empty() && !inspection.manufacturer.empty());
  require(inspection.arm32 || inspection.arm64);
  require(inspection.warnings.texts().size() == inspection.warnings.codes().size());
  require(inspection.unpacked_size <= package::unpacked_size_limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t select = data[0];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  if (const auto attributes = package::check::plugin_element_attributes(text)) {
    require(!attributes->empty() && attributes->size() <= 64);
  }
  if (const auto version = package::zip::ui_version_in(text)) require(version->size() <= text.size());

  if (select & 1) {
    auto zip = package::open_zip_memory(bytes);
    if (!zip) {
      require_refusal(zip.error());
    } else if (auto layout = package::zip::validate_zip(std::move(*zip))) {
      require_inspection(layout->inspection);
      require(!layout->inspection.folder.empty());
      for (const auto& file : layout->plugin_files) require(!file.path.empty());
    } else {
      require_refusal(layout.error());
    }
  }
  if (select & 2) {
    auto zip = package::open_zip_memory(bytes);
    if (!zip) {
      require_refusal(zip.error());
    } else if (auto inspection = package::check::check_open_zip(std::move(*zip), true)) {
      require_inspection(*inspection);
    } else {
      require_refusal(inspection.error());
    }
  }
  return 0;
}
