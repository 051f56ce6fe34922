// The records the MPC screen is drawn from: the seven status texts and the
// details page with the visible list rows.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vorn {

struct ScreenStatus {
    std::string status;
    std::string progress;
    std::string web;
    std::string pin;
    std::string updates;
    std::string installed;
    std::string target;
};

inline constexpr int kVisibleRows = 7;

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

}  // namespace vorn
