/*
 * Turns the text of a signed JSON release list into checked ReleaseEntry records. fetch_releases
 * checks the outer list and drops the items not open to the caller's slot, then passes each
 * remaining one to verified_entry. There the manifest bytes are decoded and their Ed25519
 * signature checked before their JSON is parsed. The keys come from keys_from_text, which the
 * caller may feed with its own text or reach through signing_keys for the built-in one. Nothing is
 * downloaded here, and apart from the one-time start of libsodium no state stays between calls.
 */
#include "desktop/catalog/releases.h"

#include <sodium.h>

#include <algorithm>
#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/catalog/catalog_model.h"

namespace velmora {

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  // Each character brings six bits and each byte takes eight; held counts the bits still waiting,
  // so between characters it is 0, 2, 4 or 6.
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '-') {
      value = 62;
    } else if (c == '_') {
      value = 63;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
      // Dropping the bits already written keeps the value below 64, so the next shift cannot
      // overflow and the last check sees only left-over bits.
      bits &= (1u << held) - 1;
    }
  }
  // "QQ" gives 65 with four zero bits left and is accepted; "QR" gives the same byte but leaves a
  // 1, so it is refused. Each byte string thus has one accepted spelling.
  if (held == 6 || bits != 0) return std::nullopt;
  return out;
}

}  // namespace velmora

namespace velmora::releases {
namespace {

// The public halves of this build's two release-signing keys.
constexpr std::string_view kKeyText =
    R"({"velmora-upd-1": "076qBipcBm-1o6SlKKkC9A48y2djf1E3Lu8OBqS6JxE", )"
    R"("velmora-upd-2": "l2rvTishTXkl-o9vdVwQp0AvuRS_GcC7s9-EhmtWZ8I"})";

constexpr std::string_view kWrongList = "the website's list of releases cannot be read";
constexpr std::string_view kNotSigned = "a release on the website is not signed by us, left out";

bool sodium_ready() {
  // sodium_init returns 1 when the library was already started, so just a negative result means
  // failure. The static makes it run once, even with several threads.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A JSON number without fraction, exponent or sign.
std::optional<std::uint64_t> whole_number(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// The view points into the JSON value, which must outlive it. A missing or non-string member reads
// as empty, and callers rely on their own checks to refuse that.
std::string_view string_member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The entry's release when its signature and manifest hold; none otherwise.
std::optional<ReleaseEntry> verified_entry(const nlohmann::json& item, std::span<const SigningKey> keys,
                                           std::string_view release_folder) {
  const auto manifest_bytes = base64url_decode(string_member(item, "manifest"));
  if (!manifest_bytes) return std::nullopt;
  const auto signature = base64url_decode(string_member(item, "signature"));
  if (!signature || signature->size() != crypto_sign_BYTES) return std::nullopt;
  const std::string_view kid = string_member(item, "kid");
  // The kid merely picks which key to try. An empty one, which also stands for a missing member,
  // matches no key, not even one with an empty id.
  const auto key = std::ranges::find_if(keys, [&](const SigningKey& k) { return !kid.empty() && k.id == kid; });
  if (key == keys.end() || !sodium_ready()) return std::nullopt;
  // libsodium's check is the strict one: s below the group order, neither R
  // nor the key of small order, and the equation on the exact bytes.
  if (crypto_sign_verify_detached(signature->data(), manifest_bytes->data(), manifest_bytes->size(),
                                  key->public_key.data()) != 0)
    return std::nullopt;

  // Parsing without exceptions gives a discarded value on bad JSON, and is_object() is false for
  // that too. The text parsed is the same bytes the signature was checked on.
  const auto manifest = nlohmann::json::parse(manifest_bytes->begin(), manifest_bytes->end(), nullptr, false);
  if (!manifest.is_object()) return std::nullopt;
  const std::string_view platform = string_member(manifest, "platform");
  const std::string_view channel = string_member(manifest, "channel");
  const std::string_view version = string_member(manifest, "version");
  const std::string_view sha256 = string_member(manifest, "sha256");
  const auto size = whole_number(manifest, "size");
  // An absent number is an empty optional, which differs from 1, so a missing "ver" is refused as
  // well. The platform stands in both the signed manifest and the item around it, and the two must
  // agree.
  if (whole_number(manifest, "ver") != 1u || string_member(manifest, "product") != "velmora" ||
      !is_valid_platform(platform) || platform != string_member(item, "platform") ||
      (channel != "stable" && channel != "beta") || !is_valid_version(version) || !is_lower_hex64(sha256) || !size ||
      *size < 1 || *size > kMaxReleaseSize)
    return std::nullopt;

  ReleaseEntry entry;
  entry.platform = platform;
  entry.version = version;
  const bool device = platform.starts_with("mpc-");
  // Version 1.2.0 for windows-x86_64 on stable gives "velmora-1.2.0-windows-x86_64-stable.exe" in
  // the release folder. The checks above leave no slash in version, platform or channel, so these
  // cannot change the folder.
  entry.file.url = fmt::format("{}/{}-{}-{}-{}.{}", release_folder, "velmora", version, platform, channel,
                               platform.starts_with("windows-") ? "exe" : "zip");
  entry.file.sha256 = sha256;
  entry.file.size = *size;
  entry.file.arm32 = device;
  entry.file.arm64 = device;
  entry.released_at = std::string(string_member(manifest, "released_at").substr(0, 10));
  const auto notes = manifest.find("notes");
  entry.notes = english_notes(notes == manifest.end() ? nullptr : &*notes).value_or("");
  if (const auto about = manifest.find("about"); about != manifest.end()) entry.about = *about;
  entry.beta = channel == "beta";
  // This needs the finished entry, "about" included, so it comes last: a device build that makes
  // no catalog package is left out.
  if (device && !catalog::package_from_entry(entry)) return std::nullopt;
  return entry;
}

}  // namespace

std::vector<SigningKey> keys_from_text(std::string_view text) {
  std::vector<SigningKey> keys;
  const auto table = nlohmann::json::parse(text, nullptr, false);
  if (!table.is_object()) return keys;
  for (const auto& [id, value] : table.items()) {
    if (auto key = verifying_key(id, value)) keys.push_back(std::move(*key));
  }
  return keys;
}

std::vector<SigningKey> signing_keys() { return keys_from_text(kKeyText); }

std::optional<SigningKey> verifying_key(std::string_view id, const nlohmann::json& value) {
  if (!value.is_string() || !sodium_ready()) return std::nullopt;
  const auto bytes = base64url_decode(value.get_ref<const std::string&>());
  // The point check reads 32 bytes, so the length must be tested before it.
  if (!bytes || bytes->size() != 32 || !crypto_core_ed25519_is_valid_point(bytes->data())) return std::nullopt;
  SigningKey key{std::string(id), {}};
  std::ranges::copy(*bytes, key.public_key.begin());
  return key;
}

bool is_valid_platform(std::string_view platform) {
  if (platform.empty() || platform.size() > 40 || platform.front() == '-' || platform.front() == '_') return false;
  return std::ranges::all_of(platform, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool is_valid_version(std::string_view version) {
  int parts = 0;
  std::size_t start = 0;
  // The rest after the last dot is checked as a part too, so "1.2.0." fails on an empty fourth
  // part, while "1.2" passes the loop and fails on the count.
  while (true) {
    const std::size_t dot = version.find('.', start);
    const std::string_view part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 5 || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

std::optional<std::string> english_notes(const nlohmann::json* notes) {
  if (notes == nullptr) return std::nullopt;
  if (!notes->is_object()) return std::string();
  return std::string(string_member(*notes, "en"));
}

Result<ReleaseList> fetch_releases(std::string_view text, std::span<const SigningKey> keys, std::uint8_t slot,
                                   std::string_view release_folder) {
  const auto list = nlohmann::json::parse(text, nullptr, false);
  // On a const value, operator[] needs the member to exist, so contains() must come first.
  if (!list.is_object() || whole_number(list, "ver") != 1u || !list.contains("releases") ||
      !list["releases"].is_array())
    return std::unexpected(Error(ErrorCode::Io, std::string(kWrongList)));
  ReleaseList result;
  const auto& items = list["releases"];
  // The limit counts items as they stand in the list, so those skipped below use up places too.
  const std::size_t count = std::min(items.size(), kMaxEntries);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& item = items[i];
    if (!item.is_object()) continue;
    const auto rollout = whole_number(item, "rollout");
    // With rollout 25, slot 24 gets the entry and slot 25 does not; rollout 0 opens it to nobody.
    // Asking this before the signature check means a held-back entry gives no warning.
    if (!rollout || *rollout <= slot) continue;
    if (auto entry = verified_entry(item, keys, release_folder)) {
      result.push_back(std::move(*entry));
    } else {
      logging::warn(log_target, kNotSigned);
    }
  }
  return result;
}

}  // namespace velmora::releases

namespace velmora::catalog::client {

std::filesystem::path releases_cache_path(const std::filesystem::path& cache_folder) {
  return cache_folder / "catalog" / "releases.json";
}

}  // namespace velmora::catalog::client
