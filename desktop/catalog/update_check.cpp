/*
 * Sends one HTTPS request for the newest version and turns its outcome into the version text or a
 * failure that tells whether the server may have counted the question. on_body collects the answer
 * during the transfer and notes in Body why it stopped one; fetch_latest_version reads these notes
 * before curl's own result. Beside this stand helpers for the remembered state and the UTC date,
 * which a test can fix under a mutex.
 */
#include "desktop/catalog/update_check.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/base/package_facts.h"
#include "desktop/catalog/fetch.h"
#include "desktop/link/network_runtime.h"
#include "desktop/packages/files.h"

namespace velmora::update {
namespace {

// Guards fixed_today, which set_today may change while another thread asks for the date.
std::mutex today_mutex;
std::optional<std::string> fixed_today;

struct Body {
  CURL* easy = nullptr;
  std::string bytes;
  bool too_long = false;
  long bad_status = 0;
};

// libcurl passes the byte count in the third argument, as the second is always 1. Returning 0 for
// a piece that has bytes makes libcurl end the transfer with a write error, so the reason is first
// kept in Body.
std::size_t on_body(char* data, std::size_t, std::size_t size, void* user) {
  auto* body = static_cast<Body*>(user);
  long status = 0;
  curl_easy_getinfo(body->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    body->bad_status = status;
    return 0;
  }
  // The limit is on the sum: after 4000 bytes a piece of 96 still fits, one of 97 does not.
  if (body->bytes.size() + size > max_answer_bytes) {
    body->too_long = true;
    return 0;
  }
  body->bytes.append(data, size);
  return size;
}

QuestionFailure failure(std::string detail, const std::string& host, bool counted) {
  return {error_with_host(fmt::format("update check failed: {}", detail), host), counted};
}

}  // namespace

Result<void> save_check_state(const std::filesystem::path& path, const Memory& memory) {
  if (auto written = files::write_file_atomic(path, memory_text(memory)); !written) {
    return std::unexpected(io_error("cannot write", path, written.error()));
  }
  return {};
}

Result<void> remove_error(const std::filesystem::path& path, const std::error_code& removal) {
  // The caller has done the removal; a default error code tests false and means success.
  if (!removal) return {};
  return std::unexpected(io_error("cannot remove", path, removal));
}

std::expected<std::string, QuestionFailure> fetch_latest_version(const catalog::client::CatalogContext& context,
                                                                 const std::string& address) {
  const std::string host = catalog::client::url_host(address);
  auto runtime = vornapi::network_runtime();
  // Nothing has been sent before the transfer runs, so the failures up to there are marked as not
  // counted.
  if (!runtime) return std::unexpected(QuestionFailure{runtime.error(), false});
  catalog::client::CurlEasy easy(curl_easy_init());
  if (!easy) return std::unexpected(QuestionFailure{Error(ErrorCode::Io, "cannot create the HTTP client: out of memory"), false});
  // libcurl keeps a pointer to this object, so it must live until the transfer is over.
  Body body;
  body.easy = easy.get();
  CURL* e = easy.get();
  // The chain stops at the first refused option. Redirects are not followed, so a 301 ends as an
  // unexpected status. The 10 seconds cover the whole transfer, connecting included.
  bool set = curl_easy_setopt(e, CURLOPT_URL, address.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_USERAGENT, "VelmoraDesktop") == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_WRITEDATA, &body) == CURLE_OK;
  // libcurl does not copy this list, so it has to stay until the transfer is over.
  curl_slist* connect_to = nullptr;
#if VELMORA_DESKTOP_TEST_HOOKS
  if (!context.test_network.connect_to.empty()) {
    connect_to = curl_slist_append(nullptr, context.test_network.connect_to.c_str());
    set = set && curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to) == CURLE_OK &&
          curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK;
  }
  if (!context.test_network.ca_file.empty()) {
    set = set && catalog::client::trust_only(e, context.test_network.ca_file) == CURLE_OK;
  }
#else
  (void)context;
#endif
  if (!set) {
    curl_slist_free_all(connect_to);
    return std::unexpected(QuestionFailure{Error(ErrorCode::Io, "cannot create the HTTP client: a setting was refused"), false});
  }
  auto ran = (*runtime)->run(e);
  // Stays 0 when no connection was made. This and the status must be read before the handle is
  // closed.
  curl_off_t connected_at = 0;
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected_at);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  easy.reset();
  curl_slist_free_all(connect_to);
  if (!ran) return std::unexpected(QuestionFailure{ran.error(), connected_at != 0});
  const bool connected = connected_at != 0;
  // An answer without a body never reaches on_body, so its status is judged here: an empty 404 has
  // bad_status 0 and status 404. The notes in Body come before curl's result, because a stop by
  // on_body would otherwise be reported as an answer that broke off.
  if (body.bad_status != 0 || (*ran == CURLE_OK && status != 200)) {
    QuestionFailure f = failure("unexpected status", host, false);
    f.error.with_number_param("status", body.bad_status != 0 ? body.bad_status : status);
    return std::unexpected(std::move(f));
  }
  if (body.too_long) return std::unexpected(failure("the answer is too long", host, true));
  // A timeout before the connection stood cannot have been counted; a later one may have been.
  if (*ran == CURLE_OPERATION_TIMEDOUT) return std::unexpected(failure("timed out", host, connected));
  if (*ran != CURLE_OK) {
    if (!connected) return std::unexpected(failure("no connection", host, false));
    return std::unexpected(failure("the answer broke off", host, true));
  }
  nlohmann::json answer = nlohmann::json::parse(body.bytes, nullptr, false);
  const nlohmann::json* latest = nullptr;
  if (!answer.is_discarded() && answer.is_object() && answer.contains("latest")) latest = &answer["latest"];
  // A repeated "latest" is refused: the parser keeps only one, so count the key in the text.
  if (!latest || !latest->is_string() || !parse_version(latest->get<std::string>()) ||
      body.bytes.find("\"latest\"") != body.bytes.rfind("\"latest\"")) {
    return std::unexpected(failure("the answer names no version", host, true));
  }
  // Returned whether or not it is above the app's own version; newer_version makes that
  // comparison.
  return latest->get<std::string>();
}

std::string today() {
  {
    std::lock_guard lock(today_mutex);
    if (fixed_today) return *fixed_today;
  }
  // system_clock counts in UTC, so flooring to days gives the UTC date whatever the local time
  // zone.
  const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd(now);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

namespace testing {
void set_today(std::optional<std::string> day) {
  std::lock_guard lock(today_mutex);
  fixed_today = std::move(day);
}
}  // namespace testing

}  // namespace velmora::update
