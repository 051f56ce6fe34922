// Why a package is refused and what is doubtful about one that is taken: the
// machine-readable codes that the front end words itself, their error
// builders, and the record of a checked package.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/base/error.h"

namespace velmora::package {

// Carried as the param "reason" of a bad_package error. The values index the
// text table, so their order is fixed.
enum class PackageRefusal : std::uint8_t {
  NotZip,
  Empty,
  TooLarge,
  Damaged,
  UnsafeZip,
  NoPlugin,
  SeveralPlugins,
  BadManifest,
  BadFolderName,
  NoBinary,
  NewerUi,
  WrongFolder,
  VornOnly,
};

inline constexpr std::size_t refusal_count = 13;

// "not_zip" ... "vorn_only".
std::string_view refusal_code(PackageRefusal refusal);

// bad_package with the message and the param "reason".
Error bad_package_error(PackageRefusal refusal, std::string_view message);
// The same, taking over a message the caller has already formatted.
Error with_reason(PackageRefusal refusal, std::string message);

}  // namespace velmora::package

namespace velmora::package::check {

// The package warning codes, a closed set. Other producers (the GitHub
// build) add notice codes of their own through the same Warnings.
struct PackageWarning {
  static constexpr std::string_view legacy_package = "legacy_package";
  static constexpr std::string_view folder_name_differs = "folder_name_differs";
  static constexpr std::string_view no_uid = "no_uid";
  static constexpr std::string_view unknown_kind = "unknown_kind";
  static constexpr std::string_view only_arm64 = "only_arm64";
  static constexpr std::string_view only_arm32 = "only_arm32";
  static constexpr std::string_view no_skins = "no_skins";
  static constexpr std::array all{legacy_package, folder_name_differs, no_uid,  unknown_kind,
                                  only_arm64,     only_arm32,          no_skins};
};

struct WarningCode {
  std::string code;
  std::map<std::string, nlohmann::json> params;  // ordered by key
  bool operator==(const WarningCode&) const = default;
};

// The English warning texts beside their code records. Both lists grow only
// together, so they always have one length.
class Warnings {
 public:
  using Params = std::vector<std::pair<std::string, std::string>>;

  // A later pair with the same key replaces an earlier one.
  void warn(std::string_view code, const Params& params, std::string message);
  void warn_plain(std::string_view code, std::string message);
  // Params of any JSON type (another producer's own, such as the build's),
  // kept as they are; `params` is an object.
  void warn_json(std::string_view code, const nlohmann::json& params, std::string message);

  const std::vector<std::string>& texts() const { return texts_; }
  const std::vector<WarningCode>& codes() const { return codes_; }
  bool empty() const { return texts_.empty(); }

  // ["text", ...] and [{"code":..., "params":{...}}, ...]; "params" is
  // always written, {} when there are none.
  nlohmann::ordered_json texts_json() const;
  nlohmann::ordered_json codes_json() const;

 private:
  std::vector<std::string> texts_;
  std::vector<WarningCode> codes_;
};

struct PackageInspection {
  std::string name;
  std::string manufacturer;
  std::string version;
  std::string folder;
  std::string kind;
  bool arm32 = false;
  bool arm64 = false;
  std::uint64_t size = 0;
  Warnings warnings;
  // Kept for the install; never written to the page.
  std::string id;
  std::uint64_t unpacked_size = 0;
};

// name, manufacturer, version, folder, kind, arch {arm32, arm64}, size,
// warnings, warningCodes, in this order.
nlohmann::ordered_json inspection_to_json(const PackageInspection& inspection);

}  // namespace velmora::package::check

namespace velmora::drives {

// refused_drive with the message and exactly the params "drive" and "reason".
Error refused_drive_error(std::string_view drive, std::string_view reason, std::string message);

}  // namespace velmora::drives
