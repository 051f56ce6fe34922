// The MPC screen's package list and details page as pure functions of the
// rows handed in: order, pictures, paging, what INSTALL and REMOVE would do,
// the 25 page texts, and the List pad gesture tracker. Nothing here locks or
// keeps state beyond the tracker itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

inline constexpr int kVisibleRows = 7;

// One catalog package as the list shows it.
struct ScreenRow {
    std::string source;
    std::string id;
    std::string folder;
    std::string name;  // the id when the package has no name
    std::string manufacturer;
    std::string author;
    std::string kind;
    std::string summary;
    std::string license;
    std::string latest;  // newest version allowed here; empty: none
    std::uint64_t latestSize = 0;
    bool latestBeta = false;
    std::string installedVersion;  // empty: none known
    std::string installedDrive;    // mount of the installed copy; empty: not installed
    bool own = false;              // the device plugin's own folder

    // source + "\n" + id: the selection survives reloads and re-sorting.
    std::string key() const;
    // 0 to 80: a group base by kind plus a letter index.
    std::int32_t pictureIndex() const;
    // 0 nothing, 1 install, 2 update.
    std::int32_t installAction() const;
    // 0 nothing, 3 remove.
    std::int32_t removeAction() const;
};

// The details page: 25 texts and the numbers published beside them.
struct ScreenPage {
    std::string name;
    std::string details;
    std::string position;
    std::string state;
    std::string about;
    std::string aboutMore;
    std::string latest;
    std::string catalog;
    std::string licence;
    std::int32_t picture = -1;
    std::string hint;
    std::array<std::string, kVisibleRows> rows;
    std::array<std::string, kVisibleRows> rowStates;
    std::array<std::int32_t, kVisibleRows> rowPictures = {-1, -1, -1, -1, -1, -1, -1};
    std::string page;
    std::int32_t selectedRow = -1;
};

// Stable: by name with ASCII case folding, then by source byte for byte.
void sortScreenRows(std::vector<ScreenRow>& rows);
// Index of the first row with this key; 0 when none matches or the list is empty.
std::size_t findRowByKey(const std::vector<ScreenRow>& rows, std::string_view key);

std::int32_t lastFirstRow(std::int32_t count);
std::int32_t clampFirstRow(std::int32_t count, std::int32_t first);
// direction -1 PREV, +1 NEXT (both wrap around), 0 none.
std::int32_t pageStep(std::int32_t count, std::int32_t first, std::int32_t direction);
// The list index shown in screen row 0 to 6, or -1.
std::int32_t rowToIndex(std::int32_t count, std::int32_t first, std::int32_t screenRow);

ScreenPage buildScreenPage(const std::vector<ScreenRow>& rows, std::int32_t selected, std::int32_t first,
                           bool removeArmed);

// Fit for a screen field: malformed UTF-8 bytes become "?", runs of control
// bytes and blanks one blank (none at the ends), and a text above
// `maxBytes` is cut on a character boundary with "...".
std::string screenText(std::string_view text, std::size_t maxBytes);
// The first line of at most `width` bytes, cut at its last blank when there
// is one, and the rest fitted to `width`.
std::pair<std::string, std::string> splitTwoLines(std::string_view text, std::size_t width);

// One touch on the List pad. Positions are the pad's Y value times 10000
// (10000 the top edge), times monotonic milliseconds.
struct ScrollGesture {
    enum class End { None, Drag, Tap };
    struct Finish {
        End end = End::None;
        std::int32_t row = -1;  // the tapped screen row 0 to 6
    };

    bool active = false;
    bool dragging = false;
    std::int32_t startPos = 0;
    std::int32_t startFirst = 0;
    std::int64_t startTime = 0;
    std::int64_t lastTime = 0;

    // A first row to scroll to while dragging.
    std::optional<std::int32_t> move(std::int64_t now, std::int32_t position, std::int32_t first);
    Finish finish(std::int64_t now);
};

}  // namespace vorn
