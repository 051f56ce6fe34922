#include "device/core/screen_rows.h"

#include <algorithm>
#include <cmath>

#include "device/core/text.h"
#include "device/core/version.h"

namespace vorn {

namespace {

constexpr std::int32_t kPage = kVisibleRows;
constexpr std::int64_t kGestureRest = 250;
constexpr std::int64_t kAnchorFollows = 40;
constexpr double kDragStart = 0.25;

// ASCII only: a host may have set a locale, and the order must not follow it.
unsigned char foldByte(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool foldedLess(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = foldByte(static_cast<unsigned char>(a[i]));
        const unsigned char y = foldByte(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

bool foldedEqual(std::string_view a, std::string_view b) { return !foldedLess(a, b) && !foldedLess(b, a); }

bool isBlankByte(unsigned char c) { return c <= 32 || c == 127; }

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!isContinuation(byte(at + i))) return 0;
    }
    return length;
}

// The cut moved back so that it does not fall inside a character.
std::size_t characterBoundary(std::string_view text, std::size_t cut) {
    while (cut > 0 && cut < text.size() && isContinuation(static_cast<unsigned char>(text[cut]))) --cut;
    return cut;
}

bool hasUpdate(const ScreenRow& row) {
    return !row.latest.empty() && !row.installedVersion.empty() && compareVersions(row.latest, row.installedVersion) > 0;
}

const char* kindWord(const std::string& kind) {
    if (kind == "midi") return "MIDI";
    if (kind == "effect") return "Effect";
    if (kind == "instrument") return "Instrument";
    return "Plugin";
}

}  // namespace

std::string ScreenRow::key() const { return source + "\n" + id; }

std::int32_t ScreenRow::pictureIndex() const {
    const std::int32_t base = kind == "instrument" ? 0 : kind == "effect" ? 27 : 54;
    std::int32_t letter = 26;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 || (b >= '0' && b <= '9')) break;
        if (b >= 'a' && b <= 'z') {
            letter = b - 'a';
            break;
        }
        if (b >= 'A' && b <= 'Z') {
            letter = b - 'A';
            break;
        }
    }
    return base + letter;
}

std::int32_t ScreenRow::installAction() const {
    if (latest.empty()) return 0;
    if (installedDrive.empty()) return 1;
    return hasUpdate(*this) ? 2 : 0;
}

std::int32_t ScreenRow::removeAction() const { return !installedDrive.empty() && !own ? 3 : 0; }

void sortScreenRows(std::vector<ScreenRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const ScreenRow& a, const ScreenRow& b) {
        if (!foldedEqual(a.name, b.name)) return foldedLess(a.name, b.name);
        return a.source < b.source;
    });
}

std::size_t findRowByKey(const std::vector<ScreenRow>& rows, std::string_view key) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ScreenRow& r = rows[i];
        // key() without building the text for every row.
        if (key.size() == r.source.size() + 1 + r.id.size() && key.starts_with(r.source) &&
            key[r.source.size()] == '\n' && key.ends_with(r.id)) {
            return i;
        }
    }
    return 0;
}

std::int32_t lastFirstRow(std::int32_t count) { return count < kPage + 1 ? 0 : count - kPage; }

std::int32_t clampFirstRow(std::int32_t count, std::int32_t first) {
    return first < 0 ? 0 : std::min(first, lastFirstRow(count));
}

std::int32_t pageStep(std::int32_t count, std::int32_t first, std::int32_t direction) {
    if (count <= 0) return 0;
    const std::int32_t d = clampFirstRow(count, first);
    const std::int32_t last = lastFirstRow(count);
    if (direction > 0) return d >= last ? 0 : std::min(d + kPage, last);
    if (direction < 0) {
        if (d == 0) return last;
        if (d < kPage) return 0;
        return std::min(d - kPage, last);
    }
    return d;
}

std::int32_t rowToIndex(std::int32_t count, std::int32_t first, std::int32_t screenRow) {
    if (count <= 0 || screenRow < 0 || screenRow >= kPage) return -1;
    const std::int32_t index = clampFirstRow(count, first) + screenRow;
    return index < count ? index : -1;
}

std::string screenText(std::string_view text, std::size_t maxBytes) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes) + 4);
    bool blankPending = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80 && isBlankByte(b)) {
            blankPending = true;
            ++i;
            continue;
        }
        if (blankPending && !out.empty()) out += ' ';
        blankPending = false;
        const std::size_t length = sequenceLength(text, i);
        if (length == 0) {
            out += '?';
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
        // Far enough past the limit: the rest cannot change the cut.
        if (out.size() > maxBytes && out.size() - maxBytes > 4) break;
    }
    if (out.size() <= maxBytes) return out;
    if (maxBytes == 3) return "...";
    if (maxBytes < 3) return out.substr(0, characterBoundary(out, maxBytes));
    std::size_t cut = characterBoundary(out, maxBytes - 3);
    while (cut > 0 && out[cut - 1] == ' ') --cut;
    out.resize(cut);
    return out + "...";
}

std::pair<std::string, std::string> splitTwoLines(std::string_view text, std::size_t width) {
    if (text.size() <= width) return {std::string(text), ""};
    std::size_t cut = 0;
    std::size_t restFrom = 0;
    for (std::size_t i = std::min(width, text.size() - 1); i >= 1; --i) {
        if (text[i] == ' ') {
            cut = i;
            restFrom = i + 1;
            break;
        }
    }
    if (cut == 0) {
        cut = characterBoundary(text, width);
        restFrom = cut;
    }
    std::string_view rest = text.substr(restFrom);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return {std::string(text.substr(0, cut)), screenText(rest, width)};
}

ScreenPage buildScreenPage(const std::vector<ScreenRow>& rows, std::int32_t selected, std::int32_t first,
                           bool removeArmed) {
    ScreenPage page;
    const auto n = static_cast<std::int32_t>(rows.size());
    if (selected < 0 || n == 0 || selected >= n) {
        page.name = "No plugins";
        for (std::string* field : {&page.details, &page.state, &page.about, &page.aboutMore, &page.latest,
                                   &page.catalog, &page.licence}) {
            *field = "-";
        }
        page.position = "0 of 0";
        page.page = "0 of 0";
        page.hint = "Tap CHECK to load the catalog";
        return page;
    }
    const std::int32_t f = clampFirstRow(n, first);
    for (std::int32_t i = 0; i < kPage && f + i < n; ++i) {
        const ScreenRow& r = rows[static_cast<std::size_t>(f + i)];
        const auto k = static_cast<std::size_t>(i);
        page.rows[k] = screenText(r.name, 32);
        page.rowPictures[k] = r.pictureIndex();
        if (!r.installedDrive.empty()) {
            page.rowStates[k] = hasUpdate(r) ? "Update" : "Installed";
        } else {
            page.rowStates[k] = r.latest.empty() ? "-" : screenText(r.latest, 16);
        }
    }
    page.selectedRow = selected >= f && selected < f + kPage ? selected - f : -1;
    page.page = format("%d-%d of %d", f + 1, std::min(f + kPage, n), n);

    const ScreenRow& s = rows[static_cast<std::size_t>(selected)];
    const bool installed = !s.installedDrive.empty();
    page.name = screenText(s.name, 40);
    const std::string& maker = s.manufacturer.empty() ? s.author : s.manufacturer;
    page.details = screenText(maker.empty() ? std::string(kindWord(s.kind)) : kindWord(s.kind) + (" by " + maker), 40);
    page.position = format("%d of %d", selected + 1, n);
    if (installed) {
        page.state = screenText(hasUpdate(s) ? "Update " + s.installedVersion + " -> " + s.latest
                                             : "Installed " + (s.installedVersion.empty() ? std::string("(no version)")
                                                                                          : s.installedVersion),
                                40);
    } else {
        page.state = "Not installed";
    }
    auto [about, aboutMore] = splitTwoLines(screenText(s.summary.empty() ? "-" : s.summary, 200), 30);
    page.about = std::move(about);
    page.aboutMore = aboutMore.empty() ? " " : std::move(aboutMore);
    if (!s.latest.empty()) {
        std::string latest = s.latest;
        if (s.latestSize != 0) latest += ", " + formatSize(s.latestSize);
        if (s.latestBeta) latest += ", beta";
        page.latest = screenText(latest, 40);
    } else {
        page.latest = "No stable build for this MPC";
    }
    page.catalog = screenText(s.source, 40);
    page.licence = s.license.empty() ? "-" : screenText(s.license, 24);
    page.picture = s.pictureIndex();
    if (removeArmed && installed && !s.own) {
        page.hint = "Tap REMOVE again to remove";
    } else if (!s.latest.empty() && !installed) {
        page.hint = screenText("Tap INSTALL for " + s.latest, 40);
    } else if (installed && hasUpdate(s)) {
        page.hint = screenText("Tap INSTALL to update to " + s.latest, 40);
    } else if (s.own) {
        page.hint = "Up to date";
    } else if (installed) {
        page.hint = "Up to date. REMOVE: tap twice";
    } else {
        page.hint = "Nothing to install";
    }
    return page;
}

std::optional<std::int32_t> ScrollGesture::move(std::int64_t now, std::int32_t position, std::int32_t first) {
    if (!active || now - lastTime > kGestureRest) {
        active = true;
        dragging = false;
        startPos = position;
        startFirst = first;
        startTime = now;
        lastTime = now;
        return std::nullopt;
    }
    lastTime = now;
    if (!dragging && now - startTime <= kAnchorFollows) {
        startPos = position;  // the anchor follows the finger as it lands
        return std::nullopt;
    }
    const double rows = static_cast<double>(position - startPos) / 10000.0 * kPage;
    if (!dragging && std::fabs(rows) >= kDragStart) dragging = true;
    if (!dragging) return std::nullopt;
    return startFirst + static_cast<std::int32_t>(std::lround(rows));
}

ScrollGesture::Finish ScrollGesture::finish(std::int64_t now) {
    if (!active || now - lastTime <= kGestureRest) return {};
    active = false;
    if (dragging) return {End::Drag, -1};
    const auto row = static_cast<std::int32_t>((1.0 - static_cast<double>(startPos) / 10000.0) * kPage);
    return {End::Tap, std::clamp(row, 0, kPage - 1)};
}

}  // namespace vorn
