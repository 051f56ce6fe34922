/*
 * Compares the SDK folder with its manifest in both directions: a listed file must exist and have
 * its listed SHA-256, and a file found under framework must be listed. The manifest's shape is
 * settled first, because the later steps read it without further checks. The first mismatch ends
 * the check, and failures pass through sdk_error, so they share one message form and the phase
 * "sdk".
 */
#include "desktop/github/build/sdk_check.h"

#include "desktop/base/utf16.h"
#include "desktop/github/archive.h"
#include "desktop/github/file_open.h"
#include "desktop/github/path_text.h"
#include "desktop/packages/files.h"
#include "desktop/packages/text.h"

namespace velmora::github::build {

namespace {

constexpr std::string_view manifest_name = "sdk-manifest.json";
// A manifest and a folder that both lack one of these would still agree with each other, so they
// are demanded by name.
constexpr std::string_view required_keys[] = {"framework/mpc_plugin.h", "tools/exports.map"};

std::string system_text(const std::error_code& error) { return error.message(); }

}  // namespace

Error sdk_error(std::string_view detail) {
  return Error(ErrorCode::Toolchain,
               "the MPC SDK files of the app are damaged (" + std::string(detail) + "); reinstall the app")
      .with_param("phase", "sdk");
}

// The names are relative to framework and use '/': "mpc_plugin.h" is looked up as
// "framework/mpc_plugin.h". The first one missing is returned.
std::optional<std::string> unlisted_sdk_file(const std::vector<std::string>& framework_files,
                                             const nlohmann::json& files) {
  for (const std::string& file : framework_files)
    if (!files.contains("framework/" + file)) return file;
  return std::nullopt;
}

// \\?\UNC\server\share becomes \\server\share and \\?\C:\sdk becomes C:\sdk. Other verbatim paths,
// such as volume names, have no such short form and come back unchanged.
std::filesystem::path simplify_windows_path(const std::filesystem::path& path) {
  std::string text = path_text(path);
  constexpr std::string_view unc = "\\\\?\\UNC\\";
  constexpr std::string_view verbatim = "\\\\?\\";
  if (text.starts_with(unc)) return shell::utf8_path("\\\\" + text.substr(unc.size()));
  // The prefix fills indexes 0 to 3 and the drive letter 4, so the colon is at 5; the size test
  // keeps that index in range.
  if (text.size() >= 6 && text.starts_with(verbatim) && text[5] == ':')
    return shell::utf8_path(text.substr(verbatim.size()));
  return path;
}

Result<SdkFiles> check_sdk(const std::filesystem::path& sdk) {
  auto text = read_text_file_capped(sdk / manifest_name, sdk_manifest_limit);
  if (!text) return std::unexpected(sdk_error(std::string(manifest_name) + ": " + system_text(text.error())));
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& problem) {
    return std::unexpected(sdk_error(std::string(manifest_name) + ": " + problem.what()));
  }
  auto format = manifest.is_object() ? manifest.find("format") : manifest.end();
  // Needs the unsigned integer 1: the string "1", 1.0 and -1 are refused too.
  if (!manifest.is_object() || format == manifest.end() || !format->is_number_unsigned() || *format != 1)
    return std::unexpected(sdk_error(std::string(manifest_name) + ": unknown format"));
  auto listed = manifest.find("files");
  bool file_list = listed != manifest.end() && listed->is_object();
  // Checked here for all values, so get_ref in the loop below cannot throw on a number or null.
  if (file_list)
    for (const auto& value : *listed) file_list = file_list && value.is_string();
  if (!file_list) return std::unexpected(sdk_error(std::string(manifest_name) + ": no file list"));
  for (std::string_view key : required_keys)
    if (!listed->contains(key)) return std::unexpected(sdk_error(std::string(key) + " is not listed"));
  // nlohmann's object keeps its keys in ascending byte order.
  for (const auto& [key, value] : listed->items()) {
    // Splitting refuses names that would lead out of the SDK folder before the disk is touched.
    auto parts = split_relative_path(key, 400);
    if (!parts) return std::unexpected(sdk_error("bad name " + key));
    std::filesystem::path file = sdk;
    for (const std::string& part : *parts) file /= part;
    auto facts = file_open::link_facts(file);
    if (!facts)
      return std::unexpected(sdk_error(key + ": " + system_text(std::error_code(errno, std::generic_category()))));
    // Tested before hashing, since a link's digest would be that of a file elsewhere.
    if (facts->folder || facts->link) return std::unexpected(sdk_error(key + " is not a file"));
    auto digest = files::sha256_file(file);
    if (!digest) return std::unexpected(sdk_error(key + ": " + system_text(digest.error())));
    // The comparison is exact, so the manifest must use the same letter case as hex_string.
    if (hex_string(*digest) != value.get_ref<const std::string&>())
      return std::unexpected(sdk_error(key + " was changed"));
  }
  // The loop above cannot notice an added header, which an include could pick up; this walk does.
  std::filesystem::path framework = sdk / "framework";
  auto walked = files::walk_files(framework);
  if (!walked) return std::unexpected(sdk_error("framework: " + system_text(walked.error())));
  if (auto unlisted = unlisted_sdk_file(*walked, *listed))
    return std::unexpected(sdk_error("framework/" + *unlisted + " is not listed"));
  std::error_code error;
  // canonical may return a verbatim path on Windows, so the prefix is taken off before the folder
  // is handed out.
  std::filesystem::path canonical = std::filesystem::canonical(framework, error);
  if (error) return std::unexpected(sdk_error("framework: " + system_text(error)));
  return SdkFiles{simplify_windows_path(canonical), sdk / "tools" / "exports.map"};
}

}  // namespace velmora::github::build
