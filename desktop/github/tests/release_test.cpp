// Safe names, and fetching a release file from the fake GitHub into the cache.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sodium.h>

#include <regex>

#include "desktop/github/release.h"
#include "desktop/github/tests/fake_fixture.h"
#include "desktop/packages/files.h"
#include "desktop/packages/tests/package_fixture.h"

namespace velmora::github::testing {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::TempFolder;

// The first 8 hex digits of the text's SHA-256, from OpenSSL.
std::string short_digest(const std::string& text) {
  // EVP_Digest writes the whole digest, so the buffer has to hold the longest one OpenSSL knows,
  // though only the first 4 bytes are turned into hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_string(std::span<const std::uint8_t>(digest, 4));
}

// A name that is already fine comes back unchanged. A changed one gets a dash and the digest of
// the original text, so two names that clean up to the same letters still differ. The three
// non-ASCII characters give three underscores, one per character and not per byte. "con" and
// "COM1.zip" have only plain letters but get the digest too, because Windows reserves such device
// names. The length limit is 80: 80 letters pass untouched, 81 are cut to 80 before the digest is
// added.
TEST(SafeFileName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Synth-1.2_beta+x", "Synth-1.2_beta+x"},
      {"My Synth", "My_Synth-" + short_digest("My Synth")},
      {".hidden", "_hidden-" + short_digest(".hidden")},
      {"1.0.", "1.0-" + short_digest("1.0.")},
      {"\u00E9\u00E8\u4E2D", "___-" + short_digest("\u00E9\u00E8\u4E2D")},
      {"con", "con-" + short_digest("con")},
      {"COM1.zip", "COM1.zip-" + short_digest("COM1.zip")},
      {"", short_digest("")},
      {"...", "_-" + short_digest("...")},
      {std::string(81, 'a'), std::string(80, 'a') + "-" + short_digest(std::string(81, 'a'))},
      {std::string(80, 'a'), std::string(80, 'a')},
  };
  // The table builds its expected names with short_digest, so the helper is first held against a
  // fixed value.
  EXPECT_EQ(short_digest(""), "e3b0c442");
  for (const auto& [text, expected] : cases) EXPECT_EQ(release::safe_file_name(text), expected) << text;
}

// The ending is set aside before the rest is cleaned and keeps its own case. "My Synth.zip"
// therefore carries the digest of "My Synth", not of the full name, and the digest stands before
// ".zip", so the saved file still ends as a zip.
TEST(SavedAssetName, KeepsTheZipEnding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Plugin-1.0.zip", "Plugin-1.0.zip"},
      {"My Synth.zip", "My_Synth-" + short_digest("My Synth") + ".zip"},
      {"Plugin.ZIP", "Plugin.ZIP"},
      {"con.zip", "con-" + short_digest("con") + ".zip"},
      {"\u00C9cho.Zip", "_cho-" + short_digest("\u00C9cho") + ".Zip"},
  };
  for (const auto& [asset, expected] : cases) EXPECT_EQ(release::saved_asset_name(asset), expected) << asset;
}

// Both slashes separate parts, whatever the platform. Paths that start at a root, name a drive or
// climb with ".." give no parts at all instead of a repaired path, and so does one with a
// 400-character part.
TEST(InsideFolderParts, Table) {
  using Parts = std::optional<std::vector<std::string>>;
  const std::vector<std::pair<std::string, Parts>> cases = {
      {"lib\\x.so", Parts({"lib", "x.so"})},
      {"lib/arm64/x.so", Parts({"lib", "arm64", "x.so"})},
      {"/lib/x.so", std::nullopt},
      {"\\lib\\x.so", std::nullopt},
      {"C:x.so", std::nullopt},
      {"lib/../../x.so", std::nullopt},
      {"lib/" + std::string(400, 'x'), std::nullopt},
  };
  for (const auto& [path, parts] : cases) EXPECT_EQ(release::inside_folder_parts(path), parts) << path;
}

// Serves one release across three fake hosts: the API describes it, the web host redirects the
// download, and the release host holds the bytes. A test calls publish for the description and
// host_file for the bytes before fetch; the two are separate so that the listed size or digest can
// disagree with what is served.
class FetchRelease : public FakeGithubTest {
 protected:
  void SetUp() override { package = velmora::testing::sound_package().bytes(); }

  // The release "v1" of o/r with one asset served from the release host.
  void publish(const std::string& name, std::uint64_t size, std::optional<std::string> digest,
               std::string address = "") {
    nlohmann::json asset = {{"name", name}, {"size", size}};
    asset["browser_download_url"] =
        address.empty() ? url_on(FakeNames::web, "/o/r/releases/download/v1/" + name) : address;
    // Without a digest the key is left out altogether; it is not sent as null.
    if (digest) asset["digest"] = *digest;
    // Another zip stands first in the list, so taking the first asset instead of matching the name
    // would fail.
    nlohmann::json release = {{"tag_name", "v1"},
                              {"assets", {{{"name", "other.zip"}, {"size", 1}}, asset}}};
    fake.serve(FakeNames::api, "/repos/o/r/releases/tags/v1", {200, {}, release.dump(), {}});
  }
  void host_file(const std::string& name, const std::string& bytes) {
    // Only spaces are encoded, which is enough for the names used here; a name with other special
    // characters would need more.
    const std::string encoded = std::regex_replace(name, std::regex(" "), "%20");
    fake.redirect(FakeNames::web, "/o/r/releases/download/v1/" + encoded, url_on(FakeNames::release, "/f/" + encoded));
    fake.serve(FakeNames::release, "/f/" + encoded, {200, {}, bytes, {}});
  }
  Result<release::FetchedAsset> fetch(const std::string& asset, const std::string& tag = "v1") {
    return release::fetch_release_asset("https://github.test/o/r", tag, asset, github, cache.path(), {}, {});
  }
  std::string sha256_hex(const std::string& bytes) {
    Sha256Digest digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex_string(digest);
  }
  std::vector<std::string> cached_files() {
    std::vector<std::string> found;
    // The iterator throws on a folder that does not exist, hence the check first. Folders are not
    // reported, so empty ones left behind by a refused download do not count as cached files.
    if (fs::exists(cache.path()))
      for (const auto& entry : fs::recursive_directory_iterator(cache.path()))
        if (!entry.is_directory()) found.push_back(fs::relative(entry.path(), cache.path()).generic_string());
    return found;
  }

  GithubClient github = client();
  TempFolder cache;
  std::string package;
};

// The digest is compared without regard to the case of its hex digits. A release without a digest,
// or with one of another algorithm, is still accepted, and the saved package is read for its
// folder and version in each case.
TEST_F(FetchRelease, SavesCheckedPackages) {
  std::string upper = sha256_hex(package);
  // std::toupper is undefined for negative values, so each char passes through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"My Synth.zip", "sha256:" + sha256_hex(package)},
      {"Plugin.ZIP", "sha256:" + upper},
      {"nodigest.zip", std::nullopt},
      {"otherdigest.zip", "sha512:abcd"},
  };
  for (const auto& [name, digest] : cases) {
    SCOPED_TRACE(name);
    publish(name, package.size(), digest);
    host_file(name, package);
    auto fetched = fetch(name);
    ASSERT_TRUE(fetched) << verdict(fetched.error());
    EXPECT_EQ(fetched->path, cache.path() / "github/downloads/o/r/v1" / release::saved_asset_name(name));
    EXPECT_EQ(read_file(fetched->path), package);
    EXPECT_EQ(fetched->package.folder, "Maker - VST - Synth");
    EXPECT_EQ(fetched->package.version, "1.2");
  }
  // The loop takes its expected path from saved_asset_name itself; this spells one out, so an
  // error in that function cannot hide.
  EXPECT_TRUE(fs::exists(cache.path() / "github/downloads/o/r/v1" / ("My_Synth-" + short_digest("My Synth") + ".zip")));
}

// Each case must end with its own message and leave no file in the cache, also when the bytes were
// downloaded before the refusal.
TEST_F(FetchRelease, Refusals) {
  struct Case {
    std::string what;
    std::string asset;
    // The size the release lists; 0 stands for the true length of the served bytes.
    std::uint64_t size;
    std::optional<std::string> digest;
    std::string address;  // empty: the usual one
    std::string bytes;    // served; empty: the package
    std::string outcome;
  };
  // Well formed and of the right length, so the refusal comes from comparing it with the package
  // and not from reading it.
  const std::string other_sha = "sha256:" + std::string(64, '0');
  // 734003200 is 700 × 1024 × 1024, and the case lists one byte more. The bytes served for it are
  // the small package, so the refusal rests on the listed size alone.
  const std::vector<Case> cases = {
      {"not a zip", "p.tar.gz", 10, {}, "", "", "invalid_input: only .zip release files can be MPC plugin packages -"},
      {"too large", "p.zip", 734003201, {}, "", "",
       "download: the file is larger than 700 MB {\"host\":\"github.test\",\"limit\":734003200}"},
      {"an address off the list", "p.zip", 10, {}, "https://elsewhere.test/p.zip", "",
       "github: the release file has no download address on github.test -"},
      {"a wrong digest", "p.zip", 0, other_sha, "", "",
       "checksum: the downloaded file's SHA-256 differs from the one GitHub lists -"},
      {"a refused package", "p.zip", 0, {}, "", "not a zip at all", "bad_package: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = c.bytes.empty() ? package : c.bytes;
    publish(c.asset, c.size ? c.size : bytes.size(), c.digest, c.address);
    host_file(c.asset, bytes);
    auto fetched = fetch(c.asset);
    ASSERT_FALSE(fetched);
    // Only the start is compared, because the bad_package message goes on with the details of the
    // package check.
    EXPECT_TRUE(verdict(fetched.error()).starts_with(c.outcome)) << verdict(fetched.error());
    EXPECT_EQ(cached_files(), std::vector<std::string>{});
  }
  publish("p.zip", 10, {});
  EXPECT_EQ(verdict(fetch("q.zip").error()), "invalid_input: the release has no file named q.zip -");
  // The control character is dropped from the name before it is shown, so the message reads the
  // same as for "q.zip".
  EXPECT_EQ(verdict(fetch("q\x01.zip").error()), "invalid_input: the release has no file named q.zip -");
  // An overlong name and an empty tag are refused as input, with a different message from that of
  // a name the release lacks.
  EXPECT_EQ(verdict(fetch(std::string(256, 'a')).error()),
            "invalid_input: missing or invalid release tag or asset name -");
  EXPECT_EQ(verdict(fetch("p.zip", "").error()), "invalid_input: missing or invalid release tag or asset name -");
  // No answer was set for "v2", so the fake's 404 reaches the caller in the error's params.
  EXPECT_EQ(fetch("p.zip", "v2").error().params->dump(), "{\"status\":404}");
  EXPECT_EQ(release::fetch_release_asset("https://github.test/o", "v1", "p.zip", github, cache.path(), {}, {})
                .error()
                .code,
            ErrorCode::InvalidInput);
}

}  // namespace
}  // namespace velmora::github::testing
