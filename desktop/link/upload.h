// Sending a package zip to a paired device: hashed first (the signed request
// carries its digest), then streamed in 64 KiB pieces, with progress sampled
// every 100 ms and an end after the link's stall time without progress.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/link/session.h"

namespace velmora::vornapi {

// Keeps A-Z, a-z, 0-9, "-", ".", "_" and "~"; every other byte as "%XX".
std::string percent_encode(std::string_view text);

// "/api/upload?name=<name>", then "&drive=<drive>" when the drive is not empty.
std::string upload_target(std::string_view name, std::string_view drive);

// (bytes handed to the connection, file size)
using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

struct UploadFile {
  std::filesystem::path path;
  std::string name;   // sent as it stands
  std::string drive;  // empty: the device chooses
};

// Opens a fresh session with the token, hashes the file, then sends it as a
// signed POST; gives the device's answer. A 401 to the upload opens one new
// session and streams the whole file again.
Result<nlohmann::ordered_json> upload_blocking(VornClient& link, Connection& connection, const Ipv4& address,
                                               std::string_view token, const UploadFile& file,
                                               const UploadProgress& progress);

}  // namespace velmora::vornapi
