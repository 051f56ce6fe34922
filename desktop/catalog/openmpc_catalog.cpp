// The Open MPC community catalog.
//
// Read like the product's own format (vorn_catalog.cpp): records straight
// from the parser's events, with the tree's reading of repeated members,
// members of other types and members in any order.
#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <vector>

#include "desktop/catalog/catalog_json.h"
#include "desktop/catalog/catalog_model.h"
#include "desktop/packages/url_rules.h"

namespace velmora::catalog::formats {
namespace {

using json = nlohmann::json;

// The containers the reader can be inside of. Only containers that matter get a frame; any other
// is passed over by counting depth in skip_.
enum class Frame : std::uint8_t { Root, Plugins, Plugin, Tags, Versions, Version, Manifest, Vst2, Assets, File };

// What the value after the last key is read as.
enum class Field : std::uint8_t { Ignore, Plugins, Text, Tags, Versions, Yanked, Gen2, VersionText, Channel, Manifest,
                                  ManifestVst2, Vst2, Assets, File, Size };

struct FileFields {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

// One version's members as they come. JSON members may arrive in any order, so nothing is decided
// until the object ends and finish_version_fields sees them all.
struct VersionFields {
  bool yanked = false;
  bool gen2 = false;
  std::string text;
  std::optional<std::string> channel;
  std::string date, notes, min_vorn;
  // The manifest's members, when "manifest" is an object.
  bool manifest_vst2 = false;
  std::string layout, skin, manufacturer;
  // "vst2": an object (with its "folder") or true.
  bool vst2_object = false;
  bool vst2_true = false;
  std::string vst2_folder;
  // The index is the position in asset_keys, and finish_version_fields relies on the same order.
  std::array<std::optional<FileFields>, 3> files;  // sdk, armv7, aarch64
};

struct PluginFields {
  std::optional<std::string> kind, distribution;
  std::string homepage, repo, id, name, author, summary, license, screenshot;
  std::vector<std::string> tags;
  // Filled by the versions as they are read.
  std::string folder, manufacturer;
  std::vector<CatalogVersion> versions;
};

// A handler for nlohmann's SAX parser that builds packages without a JSON tree. key() picks the
// target for the next value, scalar() stores it, and start() and end() keep the stack of frames.
// When a version object closes it is added to plugin_, and when a plugin closes it goes to out_.
// Input of an unexpected shape is ignored, never an error, so the handlers return true except for
// parse_error.
class OpenMpcReader {
 public:
  explicit OpenMpcReader(std::string_view source) : source_(source) {}

  std::expected<std::vector<CatalogPackage>, std::string> finish(bool parsed) {
    // Since only parse_error makes the parse fail, fault_ is filled whenever parsed is false.
    if (!parsed) return std::unexpected(std::move(fault_));
    // An empty "plugins" array is a valid catalog and gives an empty list; a missing one, or one
    // of another type, does not.
    if (!root_is_object_ || !plugins_is_array_) return std::unexpected(std::string("not an Open MPC catalog"));
    return std::move(out_);
  }

  // Null fits no field, so the member keeps the empty value key() gave it, just as if it were
  // absent.
  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(json::number_integer_t value) { return scalar(value); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return scalar(value); }
  bool string(json::string_t& value) { return scalar(value); }
  bool binary(json::binary_t&) { return scalar(nullptr); }
  bool start_object(std::size_t) { return start(true); }
  bool start_array(std::size_t) { return start(false); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  // Each known member is reset as soon as its key is seen, before its value. The last of several
  // equal keys therefore wins, even with a wrong type: "size": 5 followed by "size": "x" leaves 0,
  // not 5.
  bool key(json::string_t& key) {
    if (skip_ > 0) return true;
    field_ = Field::Ignore;
    switch (frames_.back()) {
      case Frame::Root:
        if (key == "plugins") {
          // A repeated "plugins" drops the packages already read from the earlier one.
          plugins_is_array_ = false;
          out_.clear();
          field_ = Field::Plugins;
        }
        break;
      case Frame::Plugin: plugin_key(key); break;
      case Frame::Version: version_key(key); break;
      case Frame::Manifest: {
        VersionFields& v = version_;
        if (key == "vst2") {
          v.manifest_vst2 = false;
          field_ = Field::ManifestVst2;
        } else {
          text_field(key, {{"layout", &v.layout}, {"skin", &v.skin}, {"manufacturer", &v.manufacturer}});
        }
        break;
      }
      case Frame::Vst2: text_field(key, {{"folder", &version_.vst2_folder}}); break;
      case Frame::Assets:
        for (std::size_t i = 0; i < asset_keys.size(); ++i) {
          if (key == asset_keys[i]) {
            // A later "sdk": null thus removes the file read before it; start() creates the entry
            // anew only for an object.
            version_.files[i].reset();
            file_index_ = i;
            field_ = Field::File;
          }
        }
        break;
      case Frame::File: {
        // Safe to dereference, because start() fills this entry before it enters the File frame.
        FileFields& file = *version_.files[file_index_];
        if (key == "size") {
          file.size = 0;
          field_ = Field::Size;
        } else {
          text_field(key, {{"url", &file.url}, {"sha256", &file.sha256}});
        }
        break;
      }
      default: break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const json::exception& fault) {
    fault_ = "catalog is not valid JSON: " + json_fault_text(fault);
    // Returning false stops the parser, and sax_parse then reports failure to
    // parse_openmpc_catalog.
    return false;
  }

 private:
  static constexpr std::array<std::string_view, 3> asset_keys = {"sdk", "armv7", "aarch64"};

  // A text member: emptied now, filled by the string that follows.
  void text_field(const std::string& key, std::initializer_list<std::pair<std::string_view, std::string*>> texts) {
    for (const auto& [name, target] : texts) {
      if (key == name) {
        target->clear();
        // Points into plugin_ or version_, which are members of the reader and don't move while
        // the value is read.
        text_ = target;
        field_ = Field::Text;
        return;
      }
    }
  }

  void plugin_key(const std::string& key) {
    PluginFields& p = plugin_;
    if (key == "kind" || key == "distribution") {
      text_option_ = key == "kind" ? &p.kind : &p.distribution;
      text_option_->reset();
      field_ = Field::Channel;
    } else if (key == "tags") {
      p.tags.clear();
      field_ = Field::Tags;
    } else if (key == "versions") {
      // The folder and manufacturer were derived from the versions being dropped, so they have to
      // go with them; a stale folder would make the new versions be refused for not matching it.
      p.versions.clear();
      p.folder.clear();
      p.manufacturer.clear();
      field_ = Field::Versions;
    } else {
      text_field(key, {{"homepage", &p.homepage},
                       {"repo", &p.repo},
                       {"id", &p.id},
                       {"name", &p.name},
                       {"author", &p.author},
                       {"summary", &p.summary},
                       {"license", &p.license},
                       {"screenshot", &p.screenshot}});
    }
  }

  void version_key(const std::string& key) {
    VersionFields& v = version_;
    if (key == "version") {
      v.text.clear();
      field_ = Field::VersionText;
    } else if (key == "yanked") {
      v.yanked = false;
      field_ = Field::Yanked;
    } else if (key == "gen2_only") {
      v.gen2 = false;
      field_ = Field::Gen2;
    } else if (key == "channel") {
      text_option_ = &v.channel;
      text_option_->reset();
      field_ = Field::Channel;
    } else if (key == "manifest") {
      v.manifest_vst2 = false;
      v.layout.clear();
      v.skin.clear();
      v.manufacturer.clear();
      field_ = Field::Manifest;
    } else if (key == "vst2") {
      // Both forms are cleared, so that "vst2": true followed by "vst2": false counts as no VST2
      // build.
      v.vst2_object = v.vst2_true = false;
      v.vst2_folder.clear();
      field_ = Field::Vst2;
    } else if (key == "assets") {
      for (auto& file : v.files) file.reset();
      field_ = Field::Assets;
    } else {
      text_field(key, {{"date", &v.date}, {"notes", &v.notes}, {"minVorn", &v.min_vorn}});
    }
  }

  // Texts are copied, not moved, out of the parser's buffer, which then
  // keeps its room for the next text.
  template <class Value>
  bool scalar(Value&& value) {
    using T = std::remove_cvref_t<Value>;
    // Every type of value gets its own instantiation, so the branches below are compiled only
    // where the assignment fits the type. bool is arithmetic in C++ and must be kept apart from
    // the numbers.
    constexpr bool is_text = std::is_same_v<T, json::string_t>;
    constexpr bool is_flag = std::is_same_v<T, bool>;
    constexpr bool is_number = std::is_arithmetic_v<T> && !is_flag;
    if (skip_ > 0) return true;
    // A lone value at the top level, such as 42, is valid JSON but no catalog; finish() reports
    // it.
    if (frames_.empty()) {
      root_is_object_ = false;
      return true;
    }
    switch (frames_.back()) {
      case Frame::Tags:
        // Overlong tags and those beyond the allowed number are dropped without failing the
        // catalog.
        if constexpr (is_text)
          if (value.size() <= max_short_string_bytes && plugin_.tags.size() < max_short_strings)
            plugin_.tags.push_back(value);
        break;
      case Frame::Plugin:
      case Frame::Version:
      case Frame::Manifest:
      case Frame::Vst2:
      case Frame::File:
        if constexpr (is_text) {
          if (field_ == Field::Text) *text_ = value;
          if (field_ == Field::Channel) *text_option_ = value;
        }
        if constexpr (is_flag) {
          if (field_ == Field::Yanked) version_.yanked = value;
          if (field_ == Field::Gen2) version_.gen2 = value;
          if (field_ == Field::ManifestVst2) version_.manifest_vst2 = value;
          if (field_ == Field::Vst2) version_.vst2_true = value;
        }
        // A version may be written as a number or flag: 2 without quotes is turned into text. Null
        // leaves the text empty, and finish_version_fields then drops the version.
        if constexpr (is_text || is_number || is_flag) {
          if (field_ == Field::VersionText) {
            if constexpr (is_text)
              version_.text = value;
            else
              version_.text = json_value_text(json(value));
          }
        }
        // Only a number sets the size; one given as text leaves the 0 set by key(), which stands
        // for not given.
        if constexpr (is_number)
          if (field_ == Field::Size) version_.files[file_index_]->size = number_size(json(value));
        break;
      default: break;
    }
    return true;
  }

  bool start(bool object) {
    // For an unknown member {"a": [1]}, skip_ goes 1, 2, 1, 0 over the two starts and two ends,
    // and reading resumes right after it.
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const auto enter = [&](Frame frame) {
      frames_.push_back(frame);
      return true;
    };
    if (frames_.empty()) {
      root_is_object_ = object;
      if (object) return enter(Frame::Root);
    } else {
      switch (frames_.back()) {
        case Frame::Root:
          if (!object && field_ == Field::Plugins) {
            plugins_is_array_ = true;
            return enter(Frame::Plugins);
          }
          break;
        case Frame::Plugins:
          if (object) {
            // The vector is taken out and put back around the reset, so its allocated room serves
            // the next plugin while all other fields start empty.
            auto versions = std::move(plugin_.versions);
            versions.clear();
            plugin_ = {};
            plugin_.versions = std::move(versions);
            return enter(Frame::Plugin);
          }
          break;
        case Frame::Plugin:
          if (!object && field_ == Field::Tags) return enter(Frame::Tags);
          if (!object && field_ == Field::Versions) return enter(Frame::Versions);
          break;
        case Frame::Versions:
          if (object) {
            version_ = {};
            return enter(Frame::Version);
          }
          break;
        case Frame::Version:
          if (object && field_ == Field::Manifest) return enter(Frame::Manifest);
          if (object && field_ == Field::Vst2) {
            version_.vst2_object = true;
            return enter(Frame::Vst2);
          }
          if (object && field_ == Field::Assets) return enter(Frame::Assets);
          break;
        case Frame::Assets:
          if (object && field_ == Field::File) {
            version_.files[file_index_].emplace();
            return enter(Frame::File);
          }
          break;
        default: break;
      }
    }
    // Reached by each container that no frame accepts. It has to be counted from 1, or its end
    // would pop the frame around it.
    skip_ = 1;
    return true;
  }

  bool end() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // The parser pairs starts with ends, and those not skipped pushed a frame, so the stack can't
    // be empty here.
    const Frame frame = frames_.back();
    frames_.pop_back();
    // A version closes while its plugin is still open, so plugin_ is there to receive it;
    // finish_plugin runs after all the plugin's versions.
    if (frame == Frame::Version) finish_version_fields();
    if (frame == Frame::Plugin) finish_plugin();
    return true;
  }

  void finish_version_fields() {
    VersionFields& v = version_;
    PluginFields& p = plugin_;
    // Withdrawn versions and those without a version text are left out before they can set the
    // plugin's folder.
    if (v.yanked || v.text.empty()) return;
    const bool vst2 = v.manifest_vst2 || v.vst2_object || v.vst2_true;
    const bool portable = v.layout == "portable";
    CatalogVersion version = version_from_fields(
        std::move(v.text), v.channel ? std::optional<std::string_view>(*v.channel) : std::nullopt, std::move(v.date),
        std::move(v.notes), std::move(v.min_vorn));
    // Portable builds without a VST2 layout are the device plugin's to
    // install.
    const auto add = [&](std::size_t index, bool arm32, bool arm64, bool vorn_only) {
      if (!v.files[index]) return;
      if (auto file = file_from_fields(std::move(v.files[index]->url), std::move(v.files[index]->sha256),
                                       v.files[index]->size, arm32, arm64, std::nullopt)) {
        file->vornOnly = vorn_only;
        version.files.push_back(std::move(*file));
      }
    };
    // The sdk file serves both architectures, but only arm64 when gen2 is set. With gen2, layout
    // "portable" and no VST2, sdk covers arm64, armv7 is left out, and aarch64 is added with
    // vornOnly set.
    add(0, !v.gen2, true, false);
    if ((vst2 || portable) && !v.gen2) add(1, true, false, !vst2);
    if (vst2 || portable) add(2, false, true, !vst2);
    // A version with no usable file has nothing to install and must not fix the plugin's folder
    // either.
    if (version.files.empty()) return;

    // The "vst2" folder takes precedence over the manifest's skin. Without a valid folder name
    // from the one chosen the version is dropped.
    std::string& folder = v.vst2_folder.empty() ? v.skin : v.vst2_folder;
    if (!is_valid_folder_name(folder)) return;
    // The first accepted version fixes the folder for the whole plugin, since a package has just
    // one. If it is "Synth", a later version naming "SynthNew" is dropped.
    if (p.folder.empty())
      p.folder = std::move(folder);
    else if (folder != p.folder)
      return;
    // The first nonempty manufacturer among the accepted versions is kept.
    if (p.manufacturer.empty()) p.manufacturer = std::move(v.manufacturer);
    p.versions.push_back(finish_version(std::move(version)));
  }

  void finish_plugin() {
    PluginFields& p = plugin_;
    const std::string_view kind = p.kind ? std::string_view(*p.kind) : std::string_view();
    // A missing "distribution" counts as a release, while a missing or unknown "kind" drops the
    // plugin.
    if ((kind != "instrument" && kind != "effect") || (p.distribution && *p.distribution != "release")) return;
    // A package always has a name to show.
    if (p.name.empty()) return;
    // An empty homepage falls back to the repository: repo "a/b" gives the GitHub web host
    // followed by "/a/b". The manufacturer falls back to package.author, so author has to be
    // filled first; p.author has been moved from by then.
    CatalogPackage package;
    package.kind = kind;
    package.homepage = p.homepage.empty() && !p.repo.empty() ? "https://" + std::string(github_web_host) + "/" + p.repo
                                                             : std::move(p.homepage);
    package.id = std::move(p.id);
    package.name = std::move(p.name);
    package.author = std::move(p.author);
    package.summary = std::move(p.summary);
    package.license = std::move(p.license);
    // An address that fails the check is left out, and the package itself is kept.
    if (is_https_url(p.screenshot)) package.screenshot = std::move(p.screenshot);
    package.tags = std::move(p.tags);
    package.source = source_;
    package.folder = std::move(p.folder);
    package.manufacturer = p.manufacturer.empty() ? package.author : std::move(p.manufacturer);
    package.versions.reserve(p.versions.size());
    // Moving the elements and not the vector leaves p.versions its allocated room, which start()
    // carries over to the next plugin.
    std::ranges::move(p.versions, std::back_inserter(package.versions));
    dedup_versions(std::move(package), out_);
  }

  // Only a view, so the caller's source text has to outlive the reader.
  std::string_view source_;
  std::vector<Frame> frames_;
  std::size_t skip_ = 0;  // depth inside a value passed over
  Field field_ = Field::Ignore;
  std::string* text_ = nullptr;                  // the text member the next string fills
  std::optional<std::string>* text_option_ = nullptr;  // likewise, where absent differs from empty
  std::size_t file_index_ = 0;
  bool root_is_object_ = false;
  bool plugins_is_array_ = false;
  PluginFields plugin_;
  VersionFields version_;
  std::vector<CatalogPackage> out_;
  std::string fault_;
};

}  // namespace

std::expected<std::vector<CatalogPackage>, std::string> parse_openmpc_catalog(std::string_view text,
                                                                              std::string_view source) {
  // The reader serves a single parse: finish() moves the result or the error text out of it.
  OpenMpcReader reader(source);
  const bool parsed = json::sax_parse(text, &reader);
  return reader.finish(parsed);
}

}  // namespace velmora::catalog::formats
