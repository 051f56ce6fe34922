// The device's one JSON document model: a small tree of values, a strict
// parser that reports one reason and byte offset, and a compact and a pretty
// serializer. Objects keep their members in insertion order, so every file
// and answer lists its keys in the order the code set them.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

class JsonParser;

class Json {
public:
    enum class Kind : std::int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };
    using Items = std::vector<Json>;
    using Member = std::pair<std::string, Json>;
    using Members = std::vector<Member>;

    Json() noexcept : kind_(Kind::Null) {}
    Json(std::string text);
    Json(std::string_view text);
    // A null pointer gives the empty String.
    Json(const char* text);
    Json(bool flag) noexcept : kind_(Kind::Bool), flag_(flag) {}
    Json(double number) noexcept : kind_(Kind::Number), number_(number) {}
    // Integers are stored as doubles, like every other number.
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Json(T number) noexcept : kind_(Kind::Number), number_(static_cast<double>(number)) {}
    // An empty value of the kind (0 for a Number, false for a Bool).
    explicit Json(Kind kind) noexcept;

    Json(const Json& other);
    Json(Json&& other) noexcept;
    Json& operator=(const Json& other);
    Json& operator=(Json&& other) noexcept;
    ~Json();

    Kind kind() const noexcept { return kind_; }
    bool isNull() const noexcept { return kind_ == Kind::Null; }
    bool isBool() const noexcept { return kind_ == Kind::Bool; }
    bool isNumber() const noexcept { return kind_ == Kind::Number; }
    bool isString() const noexcept { return kind_ == Kind::String; }
    bool isArray() const noexcept { return kind_ == Kind::Array; }
    bool isObject() const noexcept { return kind_ == Kind::Object; }

    // Each field reads as empty (false, 0, "", no items, no members) unless
    // it belongs to the value's kind.
    bool flag() const noexcept { return kind_ == Kind::Bool && flag_; }
    double number() const noexcept { return kind_ == Kind::Number ? number_ : 0.0; }
    const std::string& text() const noexcept;
    const Items& items() const noexcept;
    const Members& members() const noexcept;
    // The element or member list to change in place; null when the value is
    // of another kind.
    Items* mutableItems();
    Members* mutableMembers();

    // The scalar as text: "true"/"false", the number as the serializer writes
    // it, the String's own bytes; "" for Null, Array and Object.
    std::string toText() const;

    // The first member with the key, or null (also for a value that is no Object).
    const Json* find(std::string_view key) const noexcept;
    Json* find(std::string_view key) noexcept;
    // The member, or a shared Null that lives as long as the process.
    const Json& get(std::string_view key) const noexcept;
    // The member's own value when it exists and has the asked kind, else the
    // fallback: these never convert between kinds.
    std::string getString(std::string_view key, std::string_view fallback) const;
    double getNumber(std::string_view key, double fallback) const noexcept;
    bool getBool(std::string_view key, bool fallback) const noexcept;

    // Replaces the member's value in place, or appends the member. A value
    // that is no Object first becomes an empty Object.
    Json* set(std::string_view key, Json value);
    // Appends an element. A value that is no Array first becomes an empty Array.
    Json* push(Json value);

    std::string dump(bool pretty) const;
    void dumpTo(std::string& out, bool pretty, int depth) const;

    // True when the input is exactly one JSON value with optional blanks
    // around it (and an optional UTF-8 byte order mark first); the value then
    // replaces `out`. On failure `out` is unchanged and `error` (when given)
    // is "<reason> at byte <offset>". Never throws for bad input.
    static bool parse(std::string_view input, Json& out, std::string* error = nullptr);

private:
    friend class JsonParser;
    void release() noexcept;
    void become(Kind kind) noexcept;

    // The kind plus only that kind's payload: 16 bytes on every build, so a
    // catalog of thousands of values stays small. Container and text storage
    // is allocated on first need; a null pointer reads as empty.
    Kind kind_;
    bool flag_ = false;
    union {
        double number_ = 0.0;
        std::string* text_;
        Items* items_;
        Members* members_;
    };
};

// The text escaped for the inside of a JSON string (no quotes around it).
std::string jsonEscape(std::string_view text);

// The parser's working state for one input.
class JsonParser {
public:
    JsonParser(const char* begin, const char* end) noexcept : begin_(begin), pos_(begin), end_(end) {}

    bool value(int depth, Json& out);
    bool string(std::string& out);
    bool hex4(std::uint32_t& unit);

    bool run(Json& out);
    std::size_t offset() const noexcept { return static_cast<std::size_t>(pos_ - begin_); }
    const char* reason() const noexcept { return reason_; }

private:
    bool fail(const char* reason) noexcept;
    void skipBlanks() noexcept;
    bool number(Json& out);
    bool array(int depth, Json& out);
    bool object(int depth, Json& out);

    const char* begin_;
    const char* pos_;
    const char* end_;
    const char* reason_ = nullptr;
    // Elements and members of the open containers wait here, so each
    // container is allocated once at its exact size when it closes.
    std::vector<Json> itemStack_;
    std::vector<Json::Member> memberStack_;
};

}  // namespace vorn
