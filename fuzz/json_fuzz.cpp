// Feeds any bytes to the JSON parser. An accepted input's compact and pretty
// texts must parse back to the same texts; a refused one must leave the
// output alone and report "<reason> at byte <n>" with n within the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "device/core/json.h"
#include "fuzz/check.h"

namespace {

constexpr const char* kReasons[] = {
    "nested too deep", "unexpected end",  "unexpected character", "expected ',' or ']'",
    "expected key",    "expected ':'",    "expected ',' or '}'",  "bad number",
    "unterminated string", "bad escape",  "bad \\u escape",       "trailing characters",
};

using fuzz::check;

void checkError(const std::string& error, std::size_t size) {
    const std::size_t at = error.rfind(" at byte ");
    check(at != std::string::npos);
    const std::string reason = error.substr(0, at);
    bool known = false;
    for (const char* r : kReasons) known = known || reason == r;
    check(known);
    const std::string digits = error.substr(at + 9);
    check(!digits.empty() && digits.size() <= 20);
    std::size_t offset = 0;
    for (const char c : digits) {
        check(c >= '0' && c <= '9');
        offset = offset * 10 + static_cast<std::size_t>(c - '0');
    }
    check(offset <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A private copy, so a read past the input's end is caught.
    const std::string input(reinterpret_cast<const char*>(data), size);
    vorn::Json value("untouched");
    std::string error;
    if (!vorn::Json::parse(input, value, &error)) {
        checkError(error, size);
        check(value.isString() && value.text() == "untouched");
        return 0;
    }
    const std::string compact = value.dump(false);
    const std::string pretty = value.dump(true);
    for (const std::string* text : {&compact, &pretty}) {
        vorn::Json again;
        check(vorn::Json::parse(*text, again, &error));
        check(again.dump(false) == compact);
        check(again.dump(true) == pretty);
    }
    // The copy is deep and equal.
    const vorn::Json copy(value);
    value = vorn::Json();
    check(copy.dump(false) == compact);
    return 0;
}
