// The page's open and save dialogs: their options, and the queue of answers
// that test runs use in place of a person.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::shell {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const DialogFilter&) const = default;
};

struct DialogRequest {
  bool save = false;
  std::string title;
  std::vector<DialogFilter> filters;
  std::string default_path;
  bool multiple = false;
  bool directory = false;
  bool operator==(const DialogRequest&) const = default;
};

// {title?, filters?: [{name, extensions: [..]}], defaultPath?, multiple?, directory?}
std::expected<DialogRequest, std::string> read_dialog_options(const nlohmann::json& options, bool save);

// Shows a dialog and calls back on the main thread with the chosen path (a
// list when several may be chosen) or null when the person cancelled; or a
// refusal text.
using DialogDone = std::function<void(std::expected<nlohmann::json, std::string>)>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void show(const DialogRequest& request, DialogDone done) = 0;
};

// A browser has no dialogs of ours.
class NoDialogs : public Dialogs {
 public:
  void show(const DialogRequest& request, DialogDone done) override;
};

// Test runs: each dialog takes the oldest queued answer, null when none.
class QueuedDialogs : public Dialogs {
 public:
  void push(nlohmann::json answer);
  std::size_t size() const;
  void show(const DialogRequest& request, DialogDone done) override;

 private:
  mutable std::mutex mutex_;
  std::deque<nlohmann::json> answers_;
};

}  // namespace velmora::shell
