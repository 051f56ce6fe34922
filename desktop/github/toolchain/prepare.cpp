/*
 * Makes sure a working compiler release sits under the tools folder and returns its paths. prepare
 * picks the archive row for this host, takes a lock shared by the whole process, and keeps an
 * existing install only if its marker matches the row and the compiler answers with its version.
 * Otherwise it checks the disk, downloads, compares the digest, installs, runs the compiler and
 * writes the marker. That order matters: the marker comes last, so an install that was interrupted
 * is not taken for a finished one.
 */
#include "desktop/github/toolchain/prepare.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "desktop/base/log.h"
#include "desktop/github/build/compiler_args.h"
#include "desktop/github/download.h"
#include "desktop/github/file_open.h"
#include "desktop/github/process/run_in_job.hpp"
#include "desktop/github/toolchain/install.h"
#include "desktop/packages/files.h"
#include "desktop/packages/text.h"

namespace velmora::github::toolchain {

namespace {

constexpr std::string_view toolchain_target = "vorndesk_github::toolchain";
constexpr std::uint64_t room_margin = 268435456;  // 256 MiB beside five archives

// A function-local static is created on first use, and its creation is thread-safe.
std::mutex& install_lock() {
  static std::mutex lock;
  return lock;
}

// Adds the phase to Download errors only; errors with another code pass through unchanged.
Error download_phase(Error error) {
  if (error.code == ErrorCode::Download) error.with_param("phase", "download");
  return error;
}

// A missing or unreadable file gives an empty string, which can never equal the expected marker
// and so leads to a new install.
std::string read_marker(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return file ? text.str() : std::string();
}

// A failed lookup counts as no, so a missing compiler is handled like an unverified one.
bool is_regular_file_no_link(const std::filesystem::path& path) {
  auto facts = file_open::link_facts(path);
  return facts && facts->regular;
}

// What an unprivileged user may still write there.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder) {
  std::error_code error;
  const auto space = std::filesystem::space(folder, error);
  if (error) return std::nullopt;
  return std::uint64_t{space.available};
}

// Five times the archive size plus the margin: 50 MiB needs 250 + 256 = 506 MiB. The division
// tests for overflow beforehand, and a size too large gives the highest value, which the disk
// check then refuses, instead of wrapping to a small one.
std::uint64_t saturating_room(std::uint64_t size) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  if (size > (most - room_margin) / 5) return most;
  return size * 5 + room_margin;
}

// A folder that already exists is not an error, so callers need not check first.
Result<void> create_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (auto failed = http::io_error_cannot_create(error, folder)) return std::unexpected(*failed);
  return {};
}

// Needs the "cancelled" parameter to be present and true; an error without parameters is not a
// cancellation.
bool is_cancellation(const Error& error) {
  return error.params && error.params->contains("cancelled") && error.params->at("cancelled") == true;
}

// Runs "zig version": the compiler must answer with exactly its release.
Result<void> prove_runs(const std::filesystem::path& zig, const std::filesystem::path& zig_folder,
                        const std::filesystem::path& global_cache, build::BuildLog& log) {
  // The compiler gets a temporary folder and cache of its own under the tools folder, and both are
  // created before it starts.
  const std::filesystem::path temporary = zig_folder / "tmp";
  if (auto made = create_folder(temporary); !made) return std::unexpected(made.error());
  build::Environment environment = build::child_environment(global_cache, temporary, temporary);
  if (auto made = create_folder(global_cache); !made) return std::unexpected(made.error());
  build::OutputWatch no_watch;
  auto ran = process::run_in_job({
      .time_limit = std::chrono::seconds(60),
      .program = zig,
      .arguments = {"version"},
      .working_folder = zig_folder,
      .environment = std::move(environment),
      .cancellation = &log.cancel(),
      .phase = "toolchain",
      .watch = &no_watch,
      .on_line = [](std::string_view) {},
  });
  // Covers a run that gave no result to judge; a wrong exit code or answer is handled below as
  // "zig does not run".
  if (!ran) return std::unexpected(std::move(ran.error()));
  std::string said(trim_ascii(ran->output));
  // Both must hold: exit code 0 and, once trimmed, the exact release. "0.17.1" with a line break
  // passes, "0.17.10" does not.
  if (ran->exit_code != 0 || said != zig_version)
    return std::unexpected(Error(ErrorCode::Toolchain, "zig does not run: " + said).with_param("phase", "run"));
  return {};
}

}  // namespace

// Settled at compile time by joining two literals, such as "x86_64" and "-linux", so the view
// stays valid for the whole run. It names the target the program was built for, and a system that
// is neither Windows nor Apple counts as Linux.
std::string_view host_key() {
#if defined(__x86_64__) || defined(_M_X64)
#define VELMORA_HOST_CPU "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define VELMORA_HOST_CPU "aarch64"
#else
#define VELMORA_HOST_CPU "unknown"
#endif
#if defined(_WIN32)
  return VELMORA_HOST_CPU "-windows";
#elif defined(__APPLE__)
  return VELMORA_HOST_CPU "-macos";
#else
  return VELMORA_HOST_CPU "-linux";
#endif
}

std::string_view zig_file_name() {
#if defined(_WIN32)
  return "zig.exe";
#else
  return "zig";
#endif
}

Result<ToolchainArchive> host_archive(const PrepareSeams& seams) {
  // A table given through the seams replaces the built-in one entirely; an empty one means the
  // built-in table.
  std::span<const ToolchainArchive> table = seams.archives.empty() ? std::span(ARCHIVES) : seams.archives;
  auto row = std::ranges::find(table, host_key(), &ToolchainArchive::host_key);
  if (row == table.end()) {
    std::string key(host_key());
    // host_key puts a dash in each key, so the split always works: "unknown-linux" is reported as
    // "unknown linux".
    std::size_t dash = key.find('-');
    return std::unexpected(Error(ErrorCode::Toolchain, "building is not supported on this computer (" +
                                                           key.substr(0, dash) + " " + key.substr(dash + 1) + ")")
                               .with_param("phase", "download"));
  }
  // Without the published digest no download could ever be accepted.
  if (row->sha256.empty() || row->size == 0)
    return std::unexpected(Error(ErrorCode::Toolchain,
                                 "this copy of Velmora cannot build from source: it does not know the compiler's "
                                 "published checksum")
                               .with_param("phase", "download")
                               .with_param("reason", "no_checksum"));
  return *row;
}

Result<InstalledToolchain> prepare(const GithubClient& client, const std::filesystem::path& tools,
                                   build::BuildLog& log, const PrepareSeams& seams) {
  using build::BuildStep;
  auto chosen = host_archive(seams);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // Points into chosen, which lives until prepare returns.
  const ToolchainArchive* row = &*chosen;
  // Either part may be absent: a line goes to the log, a percentage to the progress display,
  // capped at 100 so that it fits the 8-bit field.
  auto send = [&](std::optional<unsigned> percent, std::optional<std::string> line) {
    if (line) log.emit(BuildStep::Toolchain, *line);
    if (percent) log.send({BuildStep::Toolchain, static_cast<std::uint8_t>(std::min(*percent, 100u)), std::nullopt});
  };

  // Held until prepare returns, download included. A second caller waits and then finds the
  // finished install instead of writing to the same archive path.
  std::lock_guard lock(install_lock());
  const std::filesystem::path zig_folder = tools / "zig";
  const std::filesystem::path version_folder = version_dir(tools);
  const std::filesystem::path zig = version_folder / zig_file_name();
  const std::filesystem::path marker = version_folder / marker_name;
  // Holds the file name and the digest, so a change to either in the table makes an older install
  // count as unverified.
  const std::string expected_marker = std::string(row->file_name) + " " + std::string(row->sha256);
  const std::filesystem::path global_cache = zig_folder / ("cache-" + std::string(zig_version));

  // Trimming removes the line break written after the marker. Both the marker and the compiler
  // file have to be in order before the compiler is run.
  bool verified = trim_ascii(read_marker(marker)) == expected_marker && is_regular_file_no_link(zig);
  if (verified) {
    // The mark only says what was once proven: whatever sits at the compiler's
    // place now must still answer with its release, or it is installed again.
    if (auto proven = prove_runs(zig, zig_folder, global_cache, log); !proven) {
      // A cancelled run says nothing about the compiler, so it ends here instead of setting off a
      // new download.
      if (is_cancellation(proven.error())) return std::unexpected(std::move(proven.error()));
      logging::warn(toolchain_target, "the installed Zig does not run; installing it again",
                    {logging::text("reason", proven.error().message)});
      verified = false;
    }
  }
  if (!verified) {
    if (auto made = create_folder(zig_folder); !made) return std::unexpected(made.error());
    // If the free space cannot be read, the check is skipped and the download goes ahead.
    if (auto free = free_bytes(zig_folder))
      if (auto room = check_disk_free(zig_folder, saturating_room(row->size), *free); !room)
        return std::unexpected(room.error());
    // Resolved against the client's base address, giving a path that ends in the release folder
    // and the archive name.
    auto address = parse_url(std::string(zig_version) + "/" + std::string(row->file_name), client.toolchain_base);
    if (!address) return std::unexpected(Error(ErrorCode::Toolchain, address.error()).with_param("phase", "download"));

    logging::info(toolchain_target, "downloading the Zig toolchain", {logging::text("archive", row->file_name)});
    send(0, "Downloading Zig " + std::string(zig_version) + " (" + std::to_string(row->size / 1048576) +
                " MB, once)");
    const std::filesystem::path archive = zig_folder / row->file_name;
    const std::uint64_t size = row->size;
    http::DownloadRequest request{
        .client = client,
        .address = *address,
        .destination = archive,
        .limit = size,
        .expected_size = size,
        .progress =
            [&](std::uint64_t done, std::optional<std::uint64_t> total) {
              // The download fills the range from 0 to 80: half of the bytes gives 40. The table's
              // size stands in for an unknown total, and a total of 0 becomes 1 to avoid dividing
              // by zero.
              std::uint64_t whole = total.value_or(size);
              if (whole == 0) whole = 1;
              std::uint64_t percent = done * 80 / whole;
              send(static_cast<unsigned>(percent > 255 ? 80 : percent), std::nullopt);
            },
        .cancellation = &log.cancel(),
        .toolchain_host = true,
    };
    auto downloaded = http::download(request);
    if (!downloaded) return std::unexpected(download_phase(std::move(downloaded.error())));
    std::string found = hex_string(downloaded->digest);
    // Compared before any unpacking, so bytes that differ from the table never reach the
    // unpackers. The rejected file is deleted.
    if (found != row->sha256) {
      std::error_code ignored;
      std::filesystem::remove(archive, ignored);
      logging::warn(toolchain_target, "the Zig download is not the expected file",
                    {logging::text("archive", row->file_name), logging::text("sha256", found)});
      return std::unexpected(Error(ErrorCode::Checksum, "the Zig download (" + std::string(row->file_name) +
                                                            ") is not the expected file (SHA-256 differs)")
                                 .with_param("phase", "verify"));
    }

    send(80, "Unpacking Zig");
    // Placed beside the version folder so that the final move is a rename within one parent
    // folder. The random part keeps it apart from leftovers of an interrupted run.
    const std::filesystem::path staging = zig_folder / (".staging-" + files::random_u64());
    auto installed = install(archive, staging, version_folder, row->file_name, log.cancel());
    if (!installed) {
      std::error_code ignored;
      std::filesystem::remove_all(staging, ignored);
      Error error = std::move(installed.error());
      // Keeps the message but changes the code, so a damaged zip is reported as a toolchain
      // failure just like a damaged xz.
      if (error.code == ErrorCode::BadPackage)
        return std::unexpected(Error(ErrorCode::Toolchain, error.message).with_param("phase", "unpack"));
      return std::unexpected(std::move(error));
    }
    // The unpacker applies no modes; the compiler must be executable.
    std::error_code mode_error;
    // A failure is not reported here: if the compiler cannot be executed, the run that follows
    // fails and no marker is written.
    std::filesystem::permissions(zig, std::filesystem::perms(0755), std::filesystem::perm_options::replace,
                                 mode_error);

    if (auto proven = prove_runs(zig, zig_folder, global_cache, log); !proven)
      return std::unexpected(std::move(proven.error()));

    // Replacing the version folder also removed its old marker, so until this write succeeds the
    // next call installs again.
    if (auto written = files::write_file_atomic(marker, expected_marker + "\n"); !written)
      return std::unexpected(io_error("cannot write", marker, written.error()));
    send(100, "Zig " + std::string(zig_version) + " is ready");
    logging::info(toolchain_target, "Zig " + std::string(zig_version) + " installed");
  }

  std::error_code error;
  // canonical resolves links and fails if the path does not exist, so an archive without a "lib"
  // folder is caught here, on the verified path too.
  std::filesystem::path root = std::filesystem::canonical(version_folder, error);
  if (error) return std::unexpected(Error(ErrorCode::Toolchain, "zig: " + error.message()).with_param("phase", "unpack"));
  std::filesystem::path lib = std::filesystem::canonical(version_folder / "lib", error);
  if (error)
    return std::unexpected(Error(ErrorCode::Toolchain, "zig lib: " + error.message()).with_param("phase", "unpack"));
  if (auto made = create_folder(global_cache); !made) return std::unexpected(made.error());
  return InstalledToolchain{zig, root, lib, global_cache};
}

}  // namespace velmora::github::toolchain
