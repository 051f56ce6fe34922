// The product's own catalog format, schema 1, which is also the format of a
// drive's local catalog.
//
// The records are built straight from the parser's events instead of from a
// parsed tree: a catalog of tens of megabytes then costs about what the
// parse alone costs, and no tree of it is ever held. The reading is the
// tree's: a member written twice counts with its last value, a member of
// another type counts as absent, and the members of an object may come in
// any order.
#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <vector>

#include "desktop/catalog/catalog_json.h"
#include "desktop/catalog/catalog_model.h"
#include "desktop/packages/path_rules.h"
#include "desktop/packages/url_rules.h"

namespace velmora::catalog::formats {
namespace {

using json = nlohmann::json;

// The containers whose members mean something; everything else is passed
// over by depth.
enum class Frame : std::uint8_t { Root, Packages, Package, Tags, Versions, Version, Assets, File };

// What the value after the last key is read as.
enum class Field : std::uint8_t { Ignore, Schema, Packages, Text, Author, Tags, Versions, Yanked, VersionText,
                                  Channel, Assets, File, Size };

// A file's values as read, unchecked until file_from_fields; an absent member keeps its default.
struct FileFields {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

// Collects one version until its object ends, as the members may come in any order. The channel is
// optional so that an absent one stays apart from an empty text.
struct VersionFields {
  bool yanked = false;
  std::string text;
  std::optional<std::string> channel;
  std::string date;
  std::string notes;
  std::string min_vorn;
  // The index is shared with asset_keys and file_cpus, so the three must keep the same order.
  std::array<std::optional<FileFields>, 3> files;  // arm32, arm64, universal
};

// Here the optional author matters: an absent one is replaced by the manufacturer, an empty text
// is kept.
struct PackageFields {
  std::string id, name, manufacturer, kind, summary, license, homepage, screenshot, folder;
  std::optional<std::string> author;
  std::vector<std::string> tags;
  std::vector<CatalogVersion> versions;
};

// Pairs of (arm32, arm64) by file index; the third, universal, serves both.
constexpr std::array<std::tuple<bool, bool>, 3> file_cpus = {{{true, false}, {false, true}, {true, true}}};

// Follows the parser with a stack of the known containers in frames_, while field_ holds what the
// last key asked for. A container not expected at its place is passed over by counting its depth
// in skip_. A known key resets its member before the value comes, which is what makes the last of
// two writings count. Versions and packages are judged only when their objects end.
class VornReader {
 public:
  // Keeps a view and a reference, so the source name and the folder must outlive the reader.
  VornReader(std::string_view source, const std::optional<std::filesystem::path>& local_folder)
      : source_(source), local_folder_(local_folder) {}

  // To be called once, after the parse, because it moves the results out. After a JSON fault the
  // packages already collected are not returned: a catalog cut off in its tenth package gives only
  // the fault.
  std::expected<std::vector<CatalogPackage>, std::string> finish(bool parsed) {
    if (!parsed) return std::unexpected(std::move(fault_));
    if (!root_is_object_ || !schema_is_one_ || !packages_is_array_)
      return std::unexpected(std::string("not a Velmora catalog (schema 1)"));
    return std::move(out_);
  }

  // The parser's events.
  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(json::number_integer_t value) { return scalar(value); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return scalar(value); }
  bool string(json::string_t& value) { return scalar(value); }
  // The parser's interface asks for this event, though JSON text has no binary values; one would
  // count as null.
  bool binary(json::binary_t&) { return scalar(nullptr); }

  bool start_object(std::size_t) { return start(true); }
  bool start_array(std::size_t) { return start(false); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  // Picks how the coming value is read. Unknown keys leave Ignore, so a scalar after them is
  // dropped and a container is passed over.
  bool key(json::string_t& key) {
    // Keys inside a value passed over must not touch the record around it: a "name" within an
    // unknown object is not the package's name.
    if (skip_ > 0) return true;
    field_ = Field::Ignore;
    switch (frames_.back()) {
      case Frame::Root:
        if (key == "schema") {
          // Resetting first makes "schema": 1 followed by "schema": "x" fail as the last value
          // demands.
          schema_is_one_ = false;
          field_ = Field::Schema;
        } else if (key == "packages") {
          packages_is_array_ = false;
          // A second "packages" replaces the first, so the packages collected from the first go.
          out_.clear();
          field_ = Field::Packages;
        }
        break;
      case Frame::Package: package_key(key); break;
      case Frame::Version: version_key(key); break;
      case Frame::Assets:
        for (std::size_t i = 0; i < asset_keys.size(); ++i) {
          if (key == asset_keys[i]) {
            // Empties the slot at once: if a repeated "arm64" is null the second time, the earlier
            // file is gone.
            version_.files[i].reset();
            file_index_ = i;
            field_ = Field::File;
          }
        }
        break;
      case Frame::File: {
        // The slot is filled here, because start() creates it before it enters this frame.
        FileFields& file = *version_.files[file_index_];
        if (key == "url") {
          file.url.clear();
          text_ = &file.url;
          field_ = Field::Text;
        } else if (key == "sha256") {
          file.sha256.clear();
          text_ = &file.sha256;
          field_ = Field::Text;
        } else if (key == "size") {
          file.size = 0;
          field_ = Field::Size;
        }
        break;
      }
      default: break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const json::exception& fault) {
    fault_ = "catalog is not valid JSON: " + json_fault_text(fault);
    // Returning false ends the parse; the other events return true, so a failed parse always has
    // its text in fault_.
    return false;
  }

 private:
  static constexpr std::array<std::string_view, 3> asset_keys = {"arm32", "arm64", "universal"};

  // text_ points into package_, a member of the reader that is reassigned but never moved, so the
  // pointer stays good until the string event that follows.
  void package_key(const std::string& key) {
    PackageFields& p = package_;
    const std::pair<std::string_view, std::string*> texts[] = {
        {"id", &p.id},           {"name", &p.name},       {"manufacturer", &p.manufacturer},
        {"kind", &p.kind},       {"summary", &p.summary}, {"license", &p.license},
        {"homepage", &p.homepage}, {"screenshot", &p.screenshot}, {"folder", &p.folder}};
    for (const auto& [name, target] : texts) {
      if (key == name) {
        target->clear();
        text_ = target;
        field_ = Field::Text;
        return;
      }
    }
    if (key == "author") {
      p.author.reset();
      field_ = Field::Author;
    } else if (key == "tags") {
      p.tags.clear();
      field_ = Field::Tags;
    } else if (key == "versions") {
      p.versions.clear();
      field_ = Field::Versions;
    }
  }

  void version_key(const std::string& key) {
    VersionFields& v = version_;
    // Has a field of its own because, unlike the other texts, it also takes numbers and booleans.
    if (key == "version") {
      v.text.clear();
      field_ = Field::VersionText;
    } else if (key == "yanked") {
      v.yanked = false;
      field_ = Field::Yanked;
    } else if (key == "channel") {
      v.channel.reset();
      field_ = Field::Channel;
    } else if (key == "assets") {
      // A repeated "assets" starts over; without this, files of the first would mix with those of
      // the second.
      for (auto& file : v.files) file.reset();
      field_ = Field::Assets;
    } else {
      const std::pair<std::string_view, std::string*> texts[] = {
          {"date", &v.date}, {"notes", &v.notes}, {"minVorn", &v.min_vorn}};
      for (const auto& [name, target] : texts) {
        if (key == name) {
          target->clear();
          text_ = target;
          field_ = Field::Text;
        }
      }
    }
  }

  // Texts are copied, not moved, out of the parser's buffer, which then
  // keeps its room for the next text.
  template <class Value>
  bool scalar(Value&& value) {
    using T = std::remove_cvref_t<Value>;
    constexpr bool is_text = std::is_same_v<T, json::string_t>;
    // bool is an arithmetic type in C++, so it is shut out here: "schema": true or "size": true is
    // no number.
    constexpr bool is_number = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;
    if (skip_ > 0) return true;
    // A scalar with no container open is the whole document, such as the text 5, and finish() then
    // refuses it.
    if (frames_.empty()) {
      root_is_object_ = false;
      return true;
    }
    switch (frames_.back()) {
      case Frame::Root:
        // 1 and 1.0 both pass, with a tolerance of 2^-52 for floating-point values; the text "1"
        // leaves the schema unset.
        if constexpr (is_number)
          if (field_ == Field::Schema) schema_is_one_ = std::abs(static_cast<double>(value) - 1.0) <= 0x1p-52;
        break;
      case Frame::Package:
        if constexpr (is_text) {
          if (field_ == Field::Text) *text_ = value;
          if (field_ == Field::Author) package_.author = value;
        }
        break;
      // A tag that is too long, or comes when the list is full, is left out without harm to the
      // package.
      case Frame::Tags:
        if constexpr (is_text)
          if (value.size() <= max_short_string_bytes && package_.tags.size() < max_short_strings)
            package_.tags.push_back(value);
        break;
      case Frame::Version:
        if constexpr (std::is_same_v<T, bool>)
          if (field_ == Field::Yanked) version_.yanked = value;
        // "version": 2 is turned into text by json_value_text. Null is not taken, so the text
        // stays empty and the version is dropped at its end.
        if constexpr (is_text || is_number || std::is_same_v<T, bool>)
          if (field_ == Field::VersionText) {
            if constexpr (is_text)
              version_.text = value;
            else
              version_.text = json_value_text(json(value));
          }
        if constexpr (is_text) {
          if (field_ == Field::Channel) version_.channel = value;
          if (field_ == Field::Text) *text_ = value;
        }
        break;
      case Frame::File:
        if constexpr (is_text)
          if (field_ == Field::Text) *text_ = value;
        // A size of another type leaves the 0 that the key set.
        if constexpr (is_number)
          if (field_ == Field::Size) version_.files[file_index_]->size = number_size(json(value));
        break;
      default: break;
    }
    return true;
  }

  // Enters a container only where its kind and the last key fit the frame around it; each other
  // one falls through to the skip at the end.
  bool start(bool object) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const auto enter = [&](Frame frame) {
      frames_.push_back(frame);
      return true;
    };
    if (frames_.empty()) {
      // An array at the top is skipped whole and refused later by finish().
      root_is_object_ = object;
      if (object) return enter(Frame::Root);
    } else {
      switch (frames_.back()) {
        case Frame::Root:
          if (!object && field_ == Field::Packages) {
            packages_is_array_ = true;
            return enter(Frame::Packages);
          }
          break;
        case Frame::Packages:
          if (object) {
            // The versions' list keeps its room from one package to the next.
            auto versions = std::move(package_.versions);
            // finish_package moves the elements out but leaves them in the list as empty shells;
            // clearing drops these and keeps the memory.
            versions.clear();
            // Resets the other members, so a package without a homepage does not inherit the one
            // before it.
            package_ = {};
            package_.versions = std::move(versions);
            return enter(Frame::Package);
          }
          break;
        case Frame::Package:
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
          if (object && field_ == Field::Assets) return enter(Frame::Assets);
          break;
        case Frame::Assets:
          if (object && field_ == Field::File) {
            // Only an object fills the slot; "arm64": 5 leaves it empty.
            version_.files[file_index_].emplace();
            return enter(Frame::File);
          }
          break;
        default: break;
      }
    }
    // Starts passing over this container. For "x": {"y": [1]} the depth goes 1, 2, 1, 0, and at 0
    // the surrounding frame goes on as before.
    skip_ = 1;
    return true;
  }

  bool end() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // Outside a skip each end matches a frame that start() pushed, so the stack is not empty here.
    const Frame frame = frames_.back();
    frames_.pop_back();
    // The version is added to package_ here, before the end of the package's own object gathers
    // them.
    if (frame == Frame::Version) finish_version_fields();
    if (frame == Frame::Package) finish_package();
    return true;
  }

  void finish_version_fields() {
    VersionFields& v = version_;
    // Withdrawn versions and those without a version text are left out; the rest of the package
    // stays.
    if (v.yanked || v.text.empty()) return;
    // Moving the texts out is fine, as version_ is reset before the next version begins.
    CatalogVersion version = version_from_fields(
        std::move(v.text), v.channel ? std::optional<std::string_view>(*v.channel) : std::nullopt, std::move(v.date),
        std::move(v.notes), std::move(v.min_vorn));
    for (std::size_t i = 0; i < v.files.size(); ++i) {
      if (!v.files[i]) continue;
      const auto& [arm32, arm64] = file_cpus[i];
      // A file that file_from_fields turns down is left out alone; the version's other files still
      // count.
      if (auto file = file_from_fields(std::move(v.files[i]->url), std::move(v.files[i]->sha256), v.files[i]->size,
                                       arm32, arm64, local_folder_))
        version.files.push_back(std::move(*file));
    }
    // Without one usable file there is nothing to install, so the version is dropped.
    if (version.files.empty()) return;
    package_.versions.push_back(finish_version(std::move(version)));
  }

  void finish_package() {
    PackageFields& p = package_;
    // The order of the moves below matters: the author and the folder name are made from the
    // manufacturer and the name, so those two are moved last.
    CatalogPackage package;
    package.author = p.author ? std::move(*p.author) : p.manufacturer;
    package.id = std::move(p.id);
    package.kind = std::move(p.kind);
    package.summary = std::move(p.summary);
    package.license = std::move(p.license);
    package.homepage = std::move(p.homepage);
    // An address that does not pass leaves the screenshot empty but keeps the package.
    if (is_https_url(p.screenshot)) package.screenshot = std::move(p.screenshot);
    package.tags = std::move(p.tags);
    package.folder = p.folder.empty() ? plugin_folder_name(p.manufacturer, p.name) : std::move(p.folder);
    package.manufacturer = std::move(p.manufacturer);
    package.name = std::move(p.name);
    package.source = source_;
    // Also catches a folder name made from manufacturer and name, not just one given in the
    // catalog.
    if (!is_valid_folder_name(package.folder) || package.name.empty()) return;
    package.versions.reserve(p.versions.size());
    // Moves the elements one by one, not the list, so that package_.versions keeps its memory for
    // the next package.
    std::ranges::move(p.versions, std::back_inserter(package.versions));
    dedup_versions(std::move(package), out_);
  }

  std::string_view source_;
  const std::optional<std::filesystem::path>& local_folder_;
  std::vector<Frame> frames_;
  std::size_t skip_ = 0;  // depth inside a value passed over
  Field field_ = Field::Ignore;
  std::string* text_ = nullptr;  // the text member the next string fills
  // Set by a key in Assets and valid while that file's object is read.
  std::size_t file_index_ = 0;
  bool root_is_object_ = false;
  bool schema_is_one_ = false;
  bool packages_is_array_ = false;
  PackageFields package_;
  VersionFields version_;
  std::vector<CatalogPackage> out_;
  std::string fault_;
};

}  // namespace

std::expected<std::vector<CatalogPackage>, std::string> parse_vorn_catalog(
    std::string_view text, std::string_view source, const std::optional<std::filesystem::path>& local_folder) {
  // One reader serves one text: its state is not reset, and finish() empties it.
  VornReader reader(source, local_folder);
  const bool parsed = json::sax_parse(text, &reader);
  return reader.finish(parsed);
}

}  // namespace velmora::catalog::formats
