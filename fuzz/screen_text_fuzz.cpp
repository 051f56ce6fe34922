// Catalog bytes on their way to the MPC screen: any name, summary, version
// or licence is fitted with screenText and split with splitTwoLines, and a
// details page is built from rows made of them. Every text must fit its
// limit, be well-formed UTF-8 without control bytes or doubled blanks, and
// come out unchanged when fitted again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "device/core/screen_rows.h"
#include "fuzz/check.h"

namespace {

using fuzz::check;

// Well-formed (by the same walk: nothing is replaced), no byte 0-31 or 127,
// no blank at either end or next to another. A cut to 1 or 2 bytes adds no
// "..." and may end on the blank it kept.
void checkClean(std::string text, std::size_t limit) {
    check(text.size() <= limit);
    if (limit < 3 && !text.empty() && text.back() == ' ') text.pop_back();
    check(vorn::screenText(text, text.size() + 8) == text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        check(c >= 32 && c != 127);
        if (c == ' ') check(i > 0 && i + 1 < text.size() && text[i + 1] != ' ');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t limit = data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string fitted = vorn::screenText(input, limit);
    checkClean(fitted, limit);
    if (limit >= 3) check(vorn::screenText(fitted, limit) == fitted);

    const std::string summary = vorn::screenText(input, 200);
    const auto [first, second] = vorn::splitTwoLines(summary, 30);
    check(first.size() <= 30 && second.size() <= 30);
    check(vorn::screenText(first, 64) == first);
    checkClean(second, 30);

    // Rows whose every text is the input cut differently.
    std::vector<vorn::ScreenRow> rows;
    for (std::size_t k = 0; k < 9 && k <= input.size(); ++k) {
        vorn::ScreenRow r;
        const std::string part(input.substr(k));
        r.source = part;
        r.id = std::to_string(k);
        r.name = part;
        r.kind = k % 2 ? "effect" : part;
        r.summary = part;
        r.license = part;
        r.manufacturer = part;
        r.latest = k % 3 ? part : "";
        r.installedDrive = k % 4 ? "" : "/media/card";
        r.installedVersion = k % 5 ? part : "";
        r.latestSize = k * 1000;
        rows.push_back(r);
        check(r.pictureIndex() >= 0 && r.pictureIndex() <= 80);
    }
    vorn::sortScreenRows(rows);
    for (std::int32_t sel = -1; sel <= static_cast<std::int32_t>(rows.size()); ++sel) {
        const vorn::ScreenPage page = vorn::buildScreenPage(rows, sel, sel, sel % 2 == 0);
        for (const std::string* field : {&page.name, &page.details, &page.state, &page.latest, &page.catalog,
                                         &page.hint}) {
            checkClean(*field, 40);
        }
        checkClean(page.licence, 24);
        check(page.about.size() <= 30 && page.aboutMore.size() <= 30);
        for (const std::string& row : page.rows) checkClean(row, 32);
        for (const std::string& state : page.rowStates) checkClean(state, 16);
    }
    return 0;
}
