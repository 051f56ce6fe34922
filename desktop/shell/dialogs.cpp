#include "desktop/shell/dialogs.h"

#include <fmt/format.h>

namespace velmora::shell {
namespace {

std::unexpected<std::string> bad(std::string_view what) {
  return std::unexpected(fmt::format("invalid dialog options: {}", what));
}

}  // namespace

// Null options give the defaults, and keys it does not know are ignored. Whether this is a save
// dialog comes from the caller, never from the options.
std::expected<DialogRequest, std::string> read_dialog_options(const nlohmann::json& options, bool save) {
  DialogRequest request;
  request.save = save;
  if (options.is_null()) return request;
  if (!options.is_object()) return bad("not an object");
  // False means a value of the wrong type; a missing or null key keeps the default already in the
  // request.
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool& out) -> bool {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!text("title", request.title)) return bad("title is not a text");
  if (!text("defaultPath", request.default_path)) return bad("defaultPath is not a text");
  if (!flag("multiple", request.multiple)) return bad("multiple is not true or false");
  if (!flag("directory", request.directory)) return bad("directory is not true or false");
  if (auto it = options.find("filters"); it != options.end() && !it->is_null()) {
    if (!it->is_array()) return bad("filters is not a list");
    for (const auto& f : *it) {
      // The contains checks must come first: indexing a const json object by a key it lacks is
      // undefined.
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array()) {
        return bad("a filter needs a name and a list of extensions");
      }
      DialogFilter filter{f["name"].get<std::string>(), {}};
      for (const auto& e : f["extensions"]) {
        // An empty extension is refused, but an empty list of extensions passes.
        if (!e.is_string() || e.get_ref<const std::string&>().empty()) return bad("an extension is not a text");
        filter.extensions.push_back(e.get<std::string>());
      }
      request.filters.push_back(std::move(filter));
    }
  }
  return request;
}

void NoDialogs::show(const DialogRequest&, DialogDone done) {
  done(std::unexpected("file dialogs are only available in the window"));
}

void QueuedDialogs::push(nlohmann::json answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::size_t QueuedDialogs::size() const {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

void QueuedDialogs::show(const DialogRequest&, DialogDone done) {
  // Starts as json null, so an empty queue gives the same answer as a cancelled dialog.
  nlohmann::json answer;
  {
    std::lock_guard lock(mutex_);
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  // Called after the lock is released, since the callback may push an answer or show another
  // dialog, and the mutex is not recursive.
  done(std::move(answer));
}

}  // namespace velmora::shell
