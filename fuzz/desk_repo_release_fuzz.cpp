// One element of GitHub's release list: a kept release has a tag and a name
// free of control characters, a name of at most 200 characters, and MPC
// files that are .zip assets of a size the fetch accepts.
#include <algorithm>
#include <cstdint>
#include <string>

#include "desktop/github/repo_survey.h"
#include "fuzz/check.h"

using namespace velmora::github;

namespace {

bool clean(const std::string& text) {
  return inspect::clean_text(nlohmann::json(text)) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto element = nlohmann::json::parse(reinterpret_cast<const char*>(data),
                                             reinterpret_cast<const char*>(data) + size, nullptr, false);
  if (element.is_discarded()) return 0;
  const auto release = inspect::read_release(element);
  if (!release) return 0;
  fuzz::check(element.is_object() && !(element.contains("draft") && element["draft"] == true));
  fuzz::check(clean(release->tag) && clean(release->name));
  const auto points = std::count_if(release->name.begin(), release->name.end(),
                                    [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  fuzz::check(points <= 200 || release->name == release->tag);
  for (const std::string& name : release->mpc_assets) {
    const auto asset = std::find_if(release->assets.begin(), release->assets.end(),
                                    [&](const inspect::ReleaseAsset& a) { return a.name == name; });
    fuzz::check(asset != release->assets.end() && asset->size >= 1 && asset->size <= 734003200);
  }
  nlohmann::ordered_json out;
  inspect::write_releases(out, {*release});
  fuzz::check(out["releases"][0].size() == 6);
  return 0;
}
