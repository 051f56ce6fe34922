/*
 * Reads, checks and saves the app's settings as JSON. File text first passes a strict parse that
 * refuses repeated record keys, then a shared reader fills the record member by member; settings
 * from the page arrive as a parsed value and enter at that reader. Saving adds checks on the host,
 * language and guide step before anything is written. The answer to the page and the file text
 * come from one JSON builder, so they carry the same members. Loading turns every failure into
 * default settings, while saving reports its errors.
 */
#include "desktop/commands/settings.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/commands/app_state.h"
#include "desktop/link/address.h"
#include "desktop/packages/files.h"
#include "desktop/packages/text.h"

namespace velmora::commands {
namespace {

using nlohmann::json;

// Both lists are consulted by settings_set only; reading a file does not compare its values with
// them.
constexpr std::array<std::string_view, 8> kLanguages = {"cs", "de", "en", "es", "fr", "it", "pl", "ru"};
constexpr std::array<std::string_view, 8> kGuideSteps = {"prepare",    "connect", "install", "eject",
                                                          "standalone", "enable",  "launch",  "play"};
// Deeper nesting is refused rather than followed.
constexpr std::size_t kMaxDepth = 128;

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

Read<std::string> read_text(const json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// An explicit null clears the member. A missing key never gets here, so the record keeps its
// default.
Read<std::optional<std::string>> read_optional_text(const json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_text(value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Read<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// By the number's kind: a fraction or an exponent is a float, whatever its
// value, and a negative number is out of range.
Read<std::uint64_t> read_u64(const json& value) {
  // Tested first because is_number_integer is true for unsigned numbers too, and values above the
  // signed maximum would not survive the int64 read below. So 5 is taken, -1 is out of range and
  // 5.0 is an invalid type.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", n));
  }
  return std::unexpected(invalid_type(value, "u64"));
}

// Joins a reader to a member: on failure the member keeps its value and the reader's message is
// passed on.
template <class T>
Read<void> assign(T& member, Read<T> read) {
  if (!read) return std::unexpected(read.error());
  member = std::move(*read);
  return {};
}

// Ignore counts as success, which is how unknown keys are skipped. The same holds for the Settings
// overload below.
Read<void> set_member(GuideProgress& g, GuideProgress::Field field, const json& value) {
  using F = GuideProgress::Field;
  switch (field) {
    case F::Step: return assign(g.step, read_text(value));
    case F::ViaCable: return assign(g.via_cable, read_bool(value));
    case F::DemoInstalled: return assign(g.demo_installed, read_bool(value));
    case F::At: return assign(g.at, read_u64(value));
    case F::Ignore: break;
  }
  return {};
}

// The guide is a record inside this one: its from_value goes back through read_record with the
// other record type, so an error deep in the guide fails the settings as a whole.
Read<void> set_member(Settings& s, Settings::Field field, const json& value) {
  using F = Settings::Field;
  switch (field) {
    case F::LastHost: return assign(s.last_host, read_optional_text(value));
    case F::Language: return assign(s.language, read_optional_text(value));
    case F::OlvoPluginsOffered: return assign(s.olvo_plugins_offered, read_bool(value));
    case F::Guide: return assign(s.guide, GuideProgress::from_value(value));
    case F::RestartPending: return assign(s.restart_pending, read_bool(value));
    case F::Ignore: break;
  }
  return {};
}

// Relies on Ignore being the last enumerator and the others counting up from 0. A new member has
// to go before it.
template <class Record>
constexpr std::size_t member_count = static_cast<std::size_t>(Record::Field::Ignore);

// An object by its keys (unknown ones skipped), or an array of the members
// in their order (missing ones keep their defaults).
template <class Record>
Read<Record> read_record(const json& value, std::string_view name) {
  Record record;
  if (value.is_object()) {
    // Members come in the sorted key order of nlohmann::json, not in the order of the text. If
    // both "guide" and "language" are wrong, the guide's error is the one reported.
    for (const auto& [key, member] : value.items()) {
      if (auto set = set_member(record, Record::field_from_name(key), member); !set) {
        return std::unexpected(set.error());
      }
    }
    return record;
  }
  if (value.is_array()) {
    // The limit also keeps the cast below in range: every index stays under Ignore and so names a
    // real member. The enumerators' order is thus part of the array form, and changing it would
    // change what saved arrays mean.
    if (value.size() > member_count<Record>) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto set = set_member(record, static_cast<typename Record::Field>(i), value[i]); !set) {
        return std::unexpected(set.error());
      }
    }
    return record;
  }
  return std::unexpected(invalid_type(value, fmt::format("struct {}", name)));
}

// What the text has that a JSON value has lost: a key named twice. This pass
// finds it in the records (the settings and the guide inside them, in either
// form) and leaves everything else to the value reader; other objects may
// repeat their keys, their values are skipped anyway.
class DuplicateCheck : public nlohmann::json_sax<json> {
 public:
  // What an open object or array stands for; only the two records have their keys checked.
  enum class Role : std::uint8_t { Settings, Guide, Other };
  explicit DuplicateCheck(Role root) : root_(root) {}
  const std::string& failure() const { return failure_; }

  // Scalars matter here only as finished values, which move the position inside an array forward.
  // Their types are checked later by the value reader.
  bool null() override { return value_done(); }
  bool boolean(bool) override { return value_done(); }
  bool number_integer(number_integer_t) override { return value_done(); }
  bool number_unsigned(number_unsigned_t) override { return value_done(); }
  bool number_float(number_float_t, const string_t&) override { return value_done(); }
  bool string(string_t&) override { return value_done(); }
  bool binary(binary_t&) override { return value_done(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    Frame& f = frames_.back();
    // Kept for child_role, which needs it when the value of this key turns out to be an object or
    // array.
    f.key = key;
    unsigned field = 0;
    if (f.role == Role::Settings) {
      field = static_cast<unsigned>(Settings::field_from_name(key));
      // Unknown keys all map to Ignore, so they must leave before the bit test, or two different
      // unknown keys would look like a repeat.
      if (field == member_count<Settings>) return true;
    } else if (f.role == Role::Guide) {
      field = static_cast<unsigned>(GuideProgress::field_from_name(key));
      if (field == member_count<GuideProgress>) return true;
    } else {
      return true;
    }
    // Each member owns the bit numbered by its enumerator. The first "language" sets its bit, the
    // second finds it set and ends the parse with "duplicate field `language`".
    if (f.seen & (1u << field)) return fail(fmt::format("duplicate field `{}`", key));
    f.seen |= 1u << field;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

 private:
  // One open object or array. The key is used for objects, the index for arrays, where it counts
  // the elements already finished.
  struct Frame {
    Role role;
    bool object;
    unsigned seen = 0;
    std::string key;
    std::size_t index = 0;
  };

  // The outermost value has the role given to the constructor. Inside the settings, the guide is
  // known by its key in the object form and by its position in the array form. Anything inside the
  // guide or an unrelated value is Other, so a "guide" key further down is not mistaken for the
  // record.
  Role child_role() const {
    if (frames_.empty()) return root_;
    const Frame& parent = frames_.back();
    if (parent.role != Role::Settings) return Role::Other;
    bool guide = parent.object ? Settings::field_from_name(parent.key) == Settings::Field::Guide
                               : parent.index == static_cast<std::size_t>(Settings::Field::Guide);
    return guide ? Role::Guide : Role::Other;
  }
  bool open(bool object) {
    // 128 nested levels pass and opening the 129th fails. The frame is pushed only after this
    // test, so the stack never grows past the limit.
    if (frames_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    frames_.push_back({child_role(), object, 0, {}, 0});
    return true;
  }
  // The frame goes first, because the closed container is itself one finished value of its parent;
  // counting before the pop would advance the wrong frame.
  bool close() {
    frames_.pop_back();
    return value_done();
  }
  bool value_done() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }
  // Returning false makes the parser stop, so the text kept is that of the first failure.
  bool fail(std::string text) {
    failure_ = std::move(text);
    return false;
  }

  Role root_;
  std::vector<Frame> frames_;
  std::string failure_;
};

// The text's one JSON value, with no key named twice in its records.
Read<json> parse_strict(std::string_view text, DuplicateCheck::Role root) {
  // The parser would skip a byte-order mark; as the file's first bytes it is
  // no blank, so the text is refused.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1 column 1");
  DuplicateCheck check(root);
  if (!json::sax_parse(text, &check)) return std::unexpected(check.failure());
  // json::parse throws on bad syntax, but this same text has just been accepted by the pass above.
  // That pass must stay in front.
  return json::parse(text);
}

// Members at their default are left out, which reads back the same because missing keys keep their
// defaults. The language is the exception: it is written as null when unset.
nlohmann::ordered_json settings_value(const Settings& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (s.last_host) out["lastHost"] = *s.last_host;
  out["language"] = s.language ? nlohmann::ordered_json(*s.language) : nlohmann::ordered_json();
  if (s.olvo_plugins_offered) out["olvoPluginsOffered"] = true;
  if (s.guide) {
    out["guide"] = {{"step", s.guide->step},
                    {"viaCable", s.guide->via_cable},
                    {"demoInstalled", s.guide->demo_installed},
                    {"at", s.guide->at}};
  }
  if (s.restart_pending) out["restartPending"] = true;
  return out;
}

Error invalid(std::string message) { return Error(ErrorCode::InvalidInput, std::move(message)); }

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// Fails only when there is no settings path; an absent or unreadable file gives the defaults.
Answer get_command(shell::App& app, const Args&) {
  auto path = settings_path(app);
  if (!path) return path.error();
  return load_settings(*path).to_json();
}

// Replaces the settings as a whole. Nothing is merged with the saved file, so a member the page
// leaves out returns to its default.
Answer set_command(shell::App& app, const Args& args) {
  VELMORA_TAKE(value, args.value("settings"));
  auto read = Settings::from_value(value);
  // A wrong shape is an argument failure; a well-formed value that is not accepted gets an error
  // record further down.
  if (!read) return ArgFailure{fmt::format("invalid args `settings` for command `settings_set`: {}", read.error())};
  Settings settings = std::move(*read);
  if (settings.last_host) {
    std::string_view host = trim_unicode_blanks(*settings.last_host);
    // A blank host means that none is remembered, not that the input is wrong.
    if (host.empty()) {
      settings.last_host.reset();
    } else {
      // The device link decides whether this computer may be the device (test runs only).
      auto state = app.state<AppState>();
      const bool allow_loopback = state && state->vorn_client && state->vorn_client->allow_loopback;
      auto checked = vornapi::check_address(host, allow_loopback);
      if (!checked) return checked.error();
      // The checked address is stored in its standard text form, not as it was typed.
      settings.last_host = vornapi::ipv4_text(*checked);
    }
  }
  if (settings.language && !listed(kLanguages, *settings.language)) {
    return invalid(fmt::format("unknown language \"{}\"", *settings.language));
  }
  if (settings.guide && !listed(kGuideSteps, settings.guide->step)) {
    return invalid(fmt::format("unknown guide step \"{}\"", settings.guide->step));
  }
  // The disk is touched only from here on, after all the value checks, so refused settings leave
  // the saved file as it was.
  auto path = settings_path(app);
  if (!path) return path.error();
  const auto folder = path->parent_path();
  if (folder.empty()) return Error(ErrorCode::Io, "invalid settings path");
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return io_error("cannot create", folder, error);
  if (auto written = files::write_file_atomic(*path, settings.file_text()); !written) {
    return io_error("cannot write", *path, written.error());
  }
  logging::info(logging::targets::commands, "settings saved",
                {logging::text("language", settings.language.value_or("system")),
                 settings.last_host ? logging::text("last_host", *settings.last_host)
                                    : logging::display("last_host", "none")});
  // Answers with the settings as saved, which can differ from those sent, for example in a trimmed
  // host.
  return settings.to_json();
}

const Command table[] = {
    {"settings_get", false, get_command},
    {"settings_set", false, set_command},
};

}  // namespace

// The key names must match those settings_value writes. A name changed in one place only would be
// skipped as unknown on the next load, and the saved value lost without an error.
GuideProgress::Field GuideProgress::field_from_name(std::string_view key) {
  if (key == "step") return Field::Step;
  if (key == "viaCable") return Field::ViaCable;
  if (key == "demoInstalled") return Field::DemoInstalled;
  if (key == "at") return Field::At;
  return Field::Ignore;
}

// Serves both the value reader and the duplicate check, so the two agree on which keys are
// members.
Settings::Field Settings::field_from_name(std::string_view key) {
  if (key == "lastHost") return Field::LastHost;
  if (key == "language") return Field::Language;
  if (key == "olvoPluginsOffered") return Field::OlvoPluginsOffered;
  if (key == "guide") return Field::Guide;
  if (key == "restartPending") return Field::RestartPending;
  return Field::Ignore;
}

// Null means that there is no guide progress, which differs from a guide whose members are all at
// their defaults.
Read<std::optional<GuideProgress>> GuideProgress::from_value(const json& value) {
  if (value.is_null()) return std::optional<GuideProgress>();
  auto read = read_record<GuideProgress>(value, "GuideProgress");
  if (!read) return std::unexpected(read.error());
  return std::optional<GuideProgress>(std::move(*read));
}

Read<std::optional<GuideProgress>> GuideProgress::read_json(std::string_view text) {
  auto value = parse_strict(text, DuplicateCheck::Role::Guide);
  if (!value) return std::unexpected(value.error());
  return from_value(*value);
}

Read<Settings> Settings::from_value(const json& value) { return read_record<Settings>(value, "Settings"); }

// The way in for file text. from_value alone cannot notice a repeated key, because a parsed value
// no longer shows it.
Read<Settings> Settings::read_json(std::string_view text) {
  auto value = parse_strict(text, DuplicateCheck::Role::Settings);
  if (!value) return std::unexpected(value.error());
  return from_value(*value);
}

std::string Settings::to_json() const { return ordered_json_text(settings_value(*this)); }

// Indented by two spaces. Bytes that are not valid UTF-8 become the replacement character; the
// default handler would throw instead.
std::string Settings::file_text() const {
  return settings_value(*this).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::filesystem::path> settings_folder(const shell::App& app) {
  const auto& folder = app.folders().config;
  if (folder.empty()) return std::unexpected(Error(ErrorCode::Io, "no settings folder: the folder is not known"));
  return folder;
}

// Only builds the path; neither the folder nor the file needs to exist yet.
Result<std::filesystem::path> settings_path(const shell::App& app) {
  auto folder = settings_folder(app);
  if (!folder) return std::unexpected(folder.error());
  return *folder / "settings.json";
}

// Never reports a failure, so a caller cannot tell an absent file from a damaged one.
Settings load_settings(const std::filesystem::path& path) {
  // One byte past the limit tells a longer file from one of exactly 64 KiB.
  auto text = read_text_file_capped(path, kSettingsFileLimit + 1);
  if (!text || text->size() > kSettingsFileLimit) return {};
  // All or nothing: one member of the wrong type discards the valid ones too, and defaults are
  // returned.
  return Settings::read_json(*text).value_or(Settings{});
}

std::span<const Command> settings_commands() { return table; }

}  // namespace velmora::commands
