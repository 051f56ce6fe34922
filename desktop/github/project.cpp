/*
 * Recognises a plugin project on disk, reads its plugin.json and derives file and folder names
 * from it. is_project is the quick yes or no; read_plugin_json and project_layout do the fuller
 * reading and explain a refusal. Both ways of listing sources share cpp_sources, and plugin.json
 * is read through read_file_limited, which bounds its size before it is parsed. Failures of the
 * project itself are returned as Build errors marked with the phase "package".
 */
#include "desktop/github/project.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "desktop/github/link.h"
#include "desktop/packages/text.h"
#include "desktop/packages/unicode_text.h"

namespace velmora::github::build {

namespace fs = std::filesystem;

namespace {

Error package_error(std::string message) {
  return Error(ErrorCode::Build, std::move(message)).with_param("phase", "package");
}

// Only ASCII capitals are folded, so "Main.CPP" matches whatever the locale.
bool is_cpp_name(const fs::path& name) {
  std::string text = name.string();
  if (text.size() < 4) return false;
  std::string tail = text.substr(text.size() - 4);
  std::ranges::transform(tail, tail.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return tail == ".cpp";
}

// The src/*.cpp entries of a project; an error when src cannot be listed.
std::expected<std::vector<fs::path>, std::error_code> cpp_sources(const fs::path& project, bool first_only) {
  std::error_code error;
  fs::directory_iterator it(project / "src", error);
  if (error) return std::unexpected(error);
  std::vector<fs::path> found;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (is_regular_entry(*it) && is_cpp_name(it->path().filename())) {
      found.push_back(it->path());
      // is_project needs to know only that one source exists, so the listing can stop here.
      if (first_only) break;
    }
  }
  return found;
}

}  // namespace

bool is_regular_entry(const fs::directory_entry& entry) {
  std::error_code error;
  // symlink_status looks at the entry itself, so a link to a regular file is still refused.
  fs::file_status status = entry.symlink_status(error);
  if (error) return false;
  return status.type() != fs::file_type::directory && status.type() != fs::file_type::symlink &&
         status.type() != fs::file_type::not_found;
}

bool is_project(const fs::path& folder) {
  std::error_code error;
  fs::directory_entry manifest(folder / "plugin.json", error);
  if (error || !manifest.exists(error) || !is_regular_entry(manifest)) return false;
  // A src folder that cannot be listed counts the same as one without sources.
  auto sources = cpp_sources(folder, true);
  return sources && !sources->empty();
}

Result<std::string> read_file_limited(const fs::path& path, std::uint64_t limit) {
  const auto failed = [](std::string reason) { return std::unexpected(Error(ErrorCode::Io, std::move(reason))); };
  std::error_code error;
  fs::file_status status = fs::symlink_status(path, error);
  if (error) return failed(error.message());
  if (status.type() == fs::file_type::directory || status.type() == fs::file_type::symlink)
    return failed("not a regular file");
  std::uintmax_t size = fs::file_size(path, error);
  if (error) return failed(error.message());
  // The size is tested before the buffer is allocated, so an oversized file costs no memory.
  if (size > limit) return failed(fmt::format("larger than {} bytes", limit));
  std::ifstream in(path, std::ios::binary);
  if (!in) return failed(std::make_error_code(std::errc::permission_denied).message());
  // A file that grew since its size was read is still read only up to the limit.
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(limit, size + 1)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The buffer is usually one byte longer than the file: a file of 10 bytes gets 11, and the read
  // ends with 10 and the end-of-file and fail bits set. That is the normal case, so only bad()
  // counts as an error and gcount gives the real length.
  if (in.bad()) return failed(std::make_error_code(std::errc::io_error).message());
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

Result<std::string> required_string(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  // The type is tested first because get_ref throws on a value that is not a string. Trimming
  // serves the test alone; the text is returned with its blanks.
  if (found == object.end() || !found->is_string() ||
      trim_unicode_blanks(found->get_ref<const std::string&>()).empty())
    return std::unexpected(package_error(fmt::format("plugin.json is missing the required string \"{}\"", key)));
  return found->get<std::string>();
}

std::string value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return json_text(value);
}

Result<PluginFacts> read_plugin_json(const fs::path& project, BuildLog& log) {
  auto raw = read_file_limited(project / "plugin.json", plugin_json_limit);
  if (!raw) return std::unexpected(package_error("cannot read plugin.json: " + raw.error().message));
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(*raw);
  } catch (const nlohmann::json::exception& failure) {
    return std::unexpected(package_error(std::string("plugin.json is not valid JSON: ") + failure.what()));
  }
  if (!object.is_object()) return std::unexpected(package_error("plugin.json must contain a JSON object"));
  auto name = required_string(object, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto manufacturer = required_string(object, "manufacturer");
  if (!manufacturer) return std::unexpected(std::move(manufacturer.error()));
  std::string version;
  // A version that is present is taken whatever its type, so null becomes "None" without a
  // warning. Only a missing key gets the assumed version.
  if (auto found = object.find("version"); found != object.end()) {
    version = value_text(*found);
  } else {
    version = assumed_version;
    log.warn(BuildStep::Package, {"missing_version",
                                  fmt::format("plugin.json has no \"version\"; assuming \"{}\"", assumed_version),
                                  {{"assumed", assumed_version}}});
  }
  return PluginFacts{std::move(*raw), std::move(*name), std::move(*manufacturer), std::move(version),
                     std::move(object)};
}

Result<std::vector<fs::path>> project_layout(const fs::path& project) {
  auto sources = cpp_sources(project, false);
  if (!sources) return std::unexpected(package_error("the project has no src/ folder (expected src/<Name>.cpp)"));
  if (sources->empty()) return std::unexpected(package_error("no .cpp files in the project's src/ folder"));
  // Directory order is unspecified, so sorting keeps the result the same from run to run. The
  // comparison is by bytes: "B.cpp" comes before "a.cpp".
  std::ranges::sort(*sources, {}, [](const fs::path& path) { return path.filename().string(); });
  return std::move(*sources);
}

std::string plugin_folder_name(std::string_view manufacturer, std::string_view name) {
  std::string out;
  // For manufacturer "Foo" and name "Bar" the text handed over is "Foo - VST - Bar"; the result
  // comes back through out.
  check_folder_name(fmt::format("{} - VST - {}", manufacturer, name), out);
  return out;
}

std::string library_base_name(std::string_view text) {
  std::string out;
  // Text that is not valid UTF-8 is not lower-cased, so its capitals turn into "-" as well.
  // Replacements are made one for one and runs are not merged: "A & B" gives "a---b".
  for (char32_t c : utf8_code_points(is_valid_utf8(text) ? unicode_text::lower(text) : std::string(text))) {
    out += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? static_cast<char>(c) : '-';
  }
  return out;
}

Result<fs::path> package_path(const fs::path& folder, std::string_view file_name) {
  std::error_code error;
  // A folder that already exists is not an error. The file itself is not created here.
  fs::create_directories(folder, error);
  if (error) return std::unexpected(io_error("cannot create", folder, error));
  return folder / file_name;
}

}  // namespace velmora::github::build
