/*
 * Turns byte strings into trimmed, lower-cased, split, replaced, hex or printf-formatted copies,
 * tests their ends, and puts byte counts into readable sizes. Every function works on its
 * arguments alone, so none depends on an earlier call. formatSize hands its number and unit to
 * format, which tries a stack buffer first and goes over the arguments a second time for a longer
 * result.
 */
#include "device/core/text.h"

#include <cstdarg>
#include <cstdio>

namespace vorn {

std::string format(const char* fmt, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    va_list again;
    // vsnprintf uses args up, so the second pass needs its own copy, taken before the first.
    va_copy(again, args);
    const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    std::string out;
    // n leaves out the NUL, so n equal to 1024 already counts as cut; a negative n leaves out
    // empty.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof buffer) {
        out.assign(buffer, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        // Too long for the buffer: format again at the exact size.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, again);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    return out;
}

std::string trim(std::string_view text) {
    // Where char is signed, bytes from 128 up would be negative and pass as spaces without the
    // cast.
    auto isSpace = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string toLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == separator) {
            parts.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.emplace_back(text.substr(start));
    return parts;
}

std::string replaceAll(std::string text, std::string_view search, std::string_view replacement) {
    if (search.empty()) return text;
    std::size_t at = 0;
    while ((at = text.find(search, at)) != std::string::npos) {
        text.replace(at, search.size(), replacement);
        // Stepping past the inserted text keeps "a" to "aa" from matching its own output for ever.
        at += replacement.size();
    }
    return text;
}

std::string formatSize(std::uint64_t bytes) {
    if (bytes < 1024) return format("%llu B", static_cast<unsigned long long>(bytes));
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double x = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Stops at the last unit, so x may stay at 1024 or more for TB.
    while (x >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
        x /= 1024.0;
        ++unit;
    }
    return format("%.1f %s", x, units[unit]);
}

std::string toHex(const void* bytes, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

}  // namespace vorn
