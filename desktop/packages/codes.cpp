/*
 * Turns refusal values into their codes, builds package and drive errors, collects warnings and
 * writes a checked package as JSON. Both package error builders end in with_reason. Each warning
 * call appends one text and one code record, which texts_json and codes_json write as separate
 * arrays matched by position.
 */
#include "desktop/packages/codes.h"

namespace velmora::package {
namespace {

// The position is the enum value: UnsafeZip is 4 and finds "unsafe_zip". A new refusal needs its
// text at the same place and a higher refusal_count; with too few texts the array still compiles
// and ends in empty ones.
constexpr std::array<std::string_view, refusal_count> refusal_codes{
    "not_zip",   "empty",        "too_large",      "damaged",   "unsafe_zip",   "no_plugin", "several_plugins",
    "bad_manifest", "bad_folder_name", "no_binary", "newer_ui", "wrong_folder", "vorn_only"};

}  // namespace

std::string_view refusal_code(PackageRefusal refusal) {
  // The remainder keeps the index inside the table, so a value of 13 cast to the enum would read
  // entry 0.
  return refusal_codes[static_cast<std::size_t>(refusal) % refusal_count];
}

Error bad_package_error(PackageRefusal refusal, std::string_view message) {
  return with_reason(refusal, std::string(message));
}

Error with_reason(PackageRefusal refusal, std::string message) {
  return Error(ErrorCode::BadPackage, std::move(message)).with_param("reason", refusal_code(refusal));
}

}  // namespace velmora::package

namespace velmora::package::check {

void Warnings::warn(std::string_view code, const Params& params, std::string message) {
  WarningCode record{std::string(code), {}};
  for (const auto& [key, value] : params) record.params[key] = value;
  texts_.push_back(std::move(message));
  codes_.push_back(std::move(record));
}

void Warnings::warn_plain(std::string_view code, std::string message) { warn(code, {}, std::move(message)); }

void Warnings::warn_json(std::string_view code, const nlohmann::json& params, std::string message) {
  WarningCode record{std::string(code), {}};
  // Params that are no object are left out, but the warning is still recorded, which keeps both
  // lists at one length.
  if (params.is_object())
    for (const auto& [key, value] : params.items()) record.params[key] = value;
  texts_.push_back(std::move(message));
  codes_.push_back(std::move(record));
}

nlohmann::ordered_json Warnings::texts_json() const { return nlohmann::ordered_json(texts_); }

nlohmann::ordered_json Warnings::codes_json() const {
  auto out = nlohmann::ordered_json::array();
  for (const auto& record : codes_) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [key, value] : record.params) params[key] = value;  // std::map gives key order
    // Each inner list is a pair that starts with a string, so nlohmann builds an object here, not
    // an array.
    out.push_back({{"code", record.code}, {"params", std::move(params)}});
  }
  return out;
}

nlohmann::ordered_json inspection_to_json(const PackageInspection& inspection) {
  // ordered_json keeps the order of insertion, so moving one of these assignments changes the
  // output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = inspection.name;
  out["manufacturer"] = inspection.manufacturer;
  out["version"] = inspection.version;
  out["folder"] = inspection.folder;
  out["kind"] = inspection.kind;
  out["arch"] = {{"arm32", inspection.arm32}, {"arm64", inspection.arm64}};
  out["size"] = inspection.size;
  out["warnings"] = inspection.warnings.texts_json();
  out["warningCodes"] = inspection.warnings.codes_json();
  return out;
}

}  // namespace velmora::package::check

namespace velmora::drives {

Error refused_drive_error(std::string_view drive, std::string_view reason, std::string message) {
  return Error(ErrorCode::RefusedDrive, std::move(message)).with_param("drive", drive).with_param("reason", reason);
}

}  // namespace velmora::drives
