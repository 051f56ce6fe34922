// The maker's plugins as offered: included packages merged with the verified
// release list, the check of an included file, and the newest release.
#include "desktop/catalog/bundled.h"
#include "desktop/packages/files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "desktop/packages/tests/temp_folder.h"

namespace velmora::catalog {
namespace {

using velmora::testing::TempFolder;
using velmora::testing::write_file;

// Makes a package as the app would include it, with one version and one local file. The default
// path need not exist, which is enough for the merging tests; the bundled_zip test passes a real
// path, size and digest.
CatalogPackage included(std::string id, std::string name, std::string version, std::filesystem::path file = {},
                        std::uint64_t size = 4, std::string sha256 = std::string(64, 'a')) {
  CatalogPackage p;
  p.source = maker_source_name;
  p.id = std::move(id);
  p.name = name;
  p.manufacturer = "Olvo Plugins";
  p.folder = "Olvo Plugins - VST - " + name;
  p.bundled = true;
  p.presets = {"Init", "Pad"};
  CatalogVersion v;
  v.version = version;
  // The path is built from p.id because id was moved from above and no longer holds the text.
  v.files = {{"", sha256, file.empty() ? std::filesystem::path("/res/" + p.id + ".zip") : file, size, true, false, false}};
  p.versions = {finish_version(std::move(v))};
  p.latest = version;
  return p;
}

// Makes a list entry as if its signature had already been checked; the tests put it straight into
// the context. The platform is the id after "mpc-", so "velmora" becomes the "mpc-velmora" that
// the newest_release test asks for. It has no presets and no local path.
releases::ReleaseEntry release(std::string id, std::string name, std::string version, bool beta = false,
                               std::string sha256 = std::string(64, 'b')) {
  releases::ReleaseEntry e;
  e.platform = "mpc-" + id;
  e.version = std::move(version);
  e.file = {"https://releases.example/x.zip", sha256, std::nullopt, 9, true, true, false};
  e.beta = beta;
  e.about = {{"id", id}, {"name", name}, {"folder", (id == "olvompc-velmora" ? "OLVOMPC - VST - " : "Olvo Plugins - VST - ") + name}};
  return e;
}

TEST(BundledPackages, ANewerStableReleaseTakesTheIncludedPackagesPlace) {
  struct Case {
    std::string what;
    std::vector<releases::ReleaseEntry> list;
    std::vector<std::string> expected;  // "id version" per package
    bool included_presets = true;
  };
  // The included package is 1.0.0 throughout. A release must be strictly newer to take its place,
  // so 1.0.1 does and an equal 1.0.0 does not. The same id or the same folder is enough to count
  // as the same plugin, and one that matches neither is added at the end.
  const std::vector<Case> cases = {
      {"no releases", {}, {"olvo-quellis 1.0.0"}},
      {"1.0.1 replaces", {release("olvo-quellis", "Quellis", "1.0.1")}, {"olvo-quellis 1.0.1"}},
      {"same folder, other id", {release("olvo-q2", "Quellis", "1.0.1")}, {"olvo-q2 1.0.1"}},
      {"1.0.0 does not", {release("olvo-quellis", "Quellis", "1.0.0")}, {"olvo-quellis 1.0.0"}},
      {"0.9.0 does not", {release("olvo-quellis", "Quellis", "0.9.0")}, {"olvo-quellis 1.0.0"}},
      {"beta 2.0.0 is ignored", {release("olvo-quellis", "Quellis", "2.0.0", true)}, {"olvo-quellis 1.0.0"}},
      {"another plugin is appended", {release("olvo-ambrel", "Ambrel", "0.5.0")}, {"olvo-quellis 1.0.0", "olvo-ambrel 0.5.0"}},
      {"the device plugin never", {release("olvompc-velmora", "Velmora", "9.0.0")}, {"olvo-quellis 1.0.0"}},
  };
  for (const auto& c : cases) {
    // Each case gets its own context, so no list carries over; both lists are set by hand, so the
    // folder need not exist.
    auto context = client::make_catalog_context("/nowhere");
    context->included_packages.replace({included("olvo-quellis", "Quellis", "1.0.0")});
    context->release_list.replace(c.list);
    std::vector<std::string> got;
    for (const auto& p : bundled::bundled_packages(*context)) got.push_back(p.id + " " + p.versions.front().version);
    EXPECT_EQ(got, c.expected) << c.what;
    // The copy is needed because the returned vector is gone at the end of the line.
    const auto first = bundled::bundled_packages(*context).front();
    // release() gives no presets, so where a release has taken the place, these must have been
    // carried over from the included package.
    EXPECT_EQ(first.presets, (std::vector<std::string>{"Init", "Pad"})) << c.what;
    EXPECT_TRUE(first.bundled) << c.what;
  }
  // A release with presets of its own keeps them, and its file is no local one.
  auto context = client::make_catalog_context("/nowhere");
  context->included_packages.replace({included("olvo-quellis", "Quellis", "1.0.0")});
  auto with_presets = release("olvo-quellis", "Quellis", "1.1.0");
  with_presets.about["presets"] = {"Lead"};
  context->release_list.replace({with_presets});
  const auto p = bundled::bundled_packages(*context).front();
  EXPECT_EQ(p.presets, std::vector<std::string>{"Lead"});
  // After the merge the package stands for a download, so asking for its included file is refused
  // as invalid input.
  EXPECT_EQ(bundled::bundled_zip(p).error().code, ErrorCode::InvalidInput);
  // bundled_catalog still shows the included 1.0.0, although the context holds release 1.1.0.
  EXPECT_EQ(bundled::bundled_catalog(*context).front().versions.front().version, "1.0.0");
}

TEST(BundledZip, OnlyTheFileTheAppWasBuiltWithIsHandedOut) {
  TempFolder dir;
  const std::string bytes = "PK\x03\x04 an included zip";
  // With a digest that fits none of the files, even the right bytes must fail, which is how the
  // "same size" case reaches the digest check.
  const std::string digest = "af1c5e1ef0e4c1a6ad4b4e4d7ad1e1ad8f7fbd5ac8e75a43f10d1e86aa5d0a3b";  // not its digest
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path&)> make;
    ErrorCode code;
    std::string message;  // "{}" stands for the path
  };
  // The first cases fail on what the file is: one byte short, a folder, or a link, which is
  // refused although its target has the right size. Just a plain file of the right size gets as
  // far as the digest, and its refusal has a text of its own.
  const std::vector<Case> cases = {
      {"truncated", [&](const auto& f) { write_file(f, bytes.substr(1)); }, ErrorCode::Checksum,
       "{} is not the file the app was built with; reinstall the app"},
      {"a folder", [](const auto& f) { std::filesystem::create_directories(f); }, ErrorCode::Checksum,
       "{} is not the file the app was built with; reinstall the app"},
#ifndef _WIN32  // wine makes no links to files
      {"a link", [&](const auto& f) { write_file(dir / "real.zip", bytes); std::filesystem::create_symlink(dir / "real.zip", f); },
       ErrorCode::Checksum, "{} is not the file the app was built with; reinstall the app"},
#endif
      {"same size, other bytes", [&](const auto& f) { write_file(f, bytes); }, ErrorCode::Checksum,
       "the package included with the app is damaged or was replaced; reinstall the app"},
      {"missing", [](const auto&) {}, ErrorCode::Io, "cannot read {}: "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The cases share one folder and leave their files behind, so each uses its own name.
    const auto file = dir / ("p" + std::to_string(i) + ".zip");
    cases[i].make(file);
    auto got = bundled::bundled_zip(included("olvo-x", "X", "1.0.0", file, bytes.size(), digest));
    ASSERT_FALSE(got) << cases[i].what;
    EXPECT_EQ(got.error().code, cases[i].code) << cases[i].what;
    std::string expected = cases[i].message;
    // A message without "{}" is left as it stands; the digest refusal does not name the path.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, file.string());
    // The text for a missing file goes on with the system's reason, so just the start is compared.
    EXPECT_TRUE(got.error().message.starts_with(expected)) << cases[i].what << ": " << got.error().message;
  }
  // The right bytes pass; the digest is computed here by OpenSSL.
  write_file(dir / "good.zip", bytes);
  unsigned char good_sum[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  // A second library computes the sum, so a mistake in the app's own hashing cannot confirm itself
  // here. The buffer has room for the longest digest, and digest_size says how much of it was
  // filled.
  ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), good_sum, &digest_size, EVP_sha256(), nullptr), 1);
  const std::string good_digest = velmora::hex_string(std::span<const std::uint8_t>(good_sum, digest_size));
  auto good = bundled::bundled_zip(included("olvo-x", "X", "1.0.0", dir / "good.zip", bytes.size(), good_digest));
  ASSERT_TRUE(good) << good.error().message;
  // The result is the path of the included file itself, not of a copy.
  EXPECT_EQ(*good, dir / "good.zip");
}

TEST(NewestRelease, TheNewestStableEntryOfThePlatformAboveTheVersion) {
  auto context = client::make_catalog_context("/nowhere");
  // The two 1.2.0 entries differ in their digest, so the test can tell which one was chosen. The
  // higher versions must not win: 1.3.0 is a beta and 5.0.0 belongs to another platform.
  context->release_list.replace({
      release("velmora", "Velmora", "1.2.0", false, std::string(64, '1')),
      release("velmora", "Velmora", "1.1.9", false),
      release("velmora", "Velmora", "1.2.0", false, std::string(64, '2')),
      release("velmora", "Velmora", "1.3.0", true),
      release("other", "Other", "5.0.0", false),
  });
  const auto best = client::newest_release(*context, "mpc-velmora", "1.0.0");
  ASSERT_TRUE(best);
  EXPECT_EQ(best->version, "1.2.0");
  // Of two entries with the same version, the later one in the list wins.
  EXPECT_EQ(best->file.sha256, std::string(64, '2'));
  // The version asked about must be exceeded, so 1.2.0 gets no offer of 1.2.0.
  EXPECT_FALSE(client::newest_release(*context, "mpc-velmora", "1.2.0"));
  // The platform must match as a whole; a name that is just the beginning of a listed one finds
  // nothing.
  EXPECT_FALSE(client::newest_release(*context, "mpc-velmor", "0.0.1"));
  // With nothing but a beta for the platform, there is no newest release, even though 1.3.0 is
  // above 1.0.0.
  context->release_list.replace({release("velmora", "Velmora", "1.3.0", true)});
  EXPECT_FALSE(client::newest_release(*context, "mpc-velmora", "1.0.0"));
}

}  // namespace
}  // namespace velmora::catalog
