#include "device/core/json.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>

namespace vorn {

namespace {

const std::string& emptyText() noexcept {
    static const std::string empty;
    return empty;
}

const Json::Items& emptyItems() noexcept {
    static const Json::Items empty;
    return empty;
}

const Json::Members& emptyMembers() noexcept {
    static const Json::Members empty;
    return empty;
}

// Bytes that cannot stand as themselves inside a written string: control
// bytes, the quote, the backslash, and "<" so that a value placed inside a
// page's script can never close the script element.
constexpr bool needsEscape(unsigned char c) noexcept { return c < 32 || c == '"' || c == '\\' || c == '<'; }

struct EscapeTable {
    bool escape[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 256; ++c) escape[c] = needsEscape(static_cast<unsigned char>(c));
    }
};
constexpr EscapeTable kEscape;

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* run = p;
        while (p < end && !kEscape.escape[static_cast<unsigned char>(*p)]) ++p;
        if (p != run) out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        const unsigned char c = static_cast<unsigned char>(*p++);
        switch (c) {
            case '\t': out.append("\\t", 2); break;
            case '\n': out.append("\\n", 2); break;
            case '\r': out.append("\\r", 2); break;
            case '"': out.append("\\\"", 2); break;
            case '\\': out.append("\\\\", 2); break;
            default: {
                const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(u, 6);
            }
        }
    }
}

// Integral values below 9.007e15 print as integers; everything else with 17
// significant digits. to_chars never looks at the process locale: the host
// may have set one that writes a decimal comma, which is no JSON.
void appendNumber(std::string& out, double x) {
    char buffer[40];
    std::to_chars_result r;
    if (std::fabs(x) < 9.007e15 && x == std::floor(x)) {
        r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(x));
    } else {
        r = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::general, 17);
    }
    out.append(buffer, static_cast<std::size_t>(r.ptr - buffer));
}

void appendIndent(std::string& out, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 2);
    } else if (cp < 0x10000) {
        const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 4);
    }
}

struct ByteSets {
    bool blank[256] = {};
    bool numberRun[256] = {};
    constexpr ByteSets() {
        blank[' '] = blank['\t'] = blank['\n'] = blank['\r'] = true;
        for (const char c : std::string_view("+-0123456789.eE")) numberRun[static_cast<unsigned char>(c)] = true;
    }
};
constexpr ByteSets kSets;

// What strtod gives where from_chars reports a value out of range: an
// infinity when the decimal exponent is large, zero when it is small.
double outOfRange(const char* p, const char* end) {
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    long long scale = 0;  // decimal exponent of the first significant digit
    bool seen = false;
    bool point = false;
    long long afterPoint = 0;
    for (; p < end && ((*p >= '0' && *p <= '9') || *p == '.'); ++p) {
        if (*p == '.') {
            point = true;
            continue;
        }
        if (point) ++afterPoint;
        if (*p != '0' && !seen) {
            seen = true;
            scale = point ? -afterPoint : 0;
        } else if (seen && !point) {
            ++scale;
        }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool minus = false;
        if (p < end && (*p == '+' || *p == '-')) minus = *p++ == '-';
        long long e = 0;
        for (; p < end && *p >= '0' && *p <= '9'; ++p) {
            if (e < 1000000000) e = e * 10 + (*p - '0');
        }
        scale += minus ? -e : e;
    }
    const double magnitude = scale > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

// ---- member index for the parser -------------------------------------------

// SipHash-1-3 with a key drawn once per process: object keys come from
// catalogs, packages and requests, and a hash the sender could predict would
// let them line up every key on one slot and make the parse quadratic again.
struct SipKey {
    std::uint64_t k0;
    std::uint64_t k1;
};

SipKey drawSipKey() noexcept {
    std::uint64_t words[2] = {0, 0};
    try {
        std::random_device device;
        for (std::uint64_t& word : words) word = (std::uint64_t{device()} << 32) ^ device();
    } catch (...) {
        // No random source: the clock and where the program was loaded.
        words[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        words[1] = reinterpret_cast<std::uintptr_t>(&words) ^ reinterpret_cast<std::uintptr_t>(&drawSipKey);
    }
    return {words[0], words[1]};
}

const SipKey& sipKey() noexcept {
    static const SipKey key = drawSipKey();
    return key;
}

constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void absorb(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

std::uint64_t keyHash(std::string_view text) noexcept {
    const SipKey& key = sipKey();
    SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
               key.k1 ^ 0x7465646279746573ull};
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int b = 0; b < 8; ++b) m |= std::uint64_t{p[i + b]} << (8 * b);
        s.absorb(m);
    }
    std::uint64_t last = std::uint64_t{n & 0xFF} << 56;
    for (int b = 0; i + b < n; ++b) last |= std::uint64_t{p[i + b]} << (8 * b);
    s.absorb(last);
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Where each key of the object being read stands among its members: open
// addressing over member positions, at most half full. Small objects never
// build one; a scan over a handful of members is cheaper than hashing.
class MemberIndex {
public:
    static constexpr std::size_t kAfter = 8;

    bool active() const noexcept { return !slots_.empty(); }

    // Indexes the members from `base` on, all with distinct keys.
    void build(const std::vector<Json::Member>& members, std::size_t base) {
        grow(members.size() - base);
        for (std::size_t i = base; i < members.size(); ++i) {
            place(static_cast<std::uint32_t>(i - base), hashOf(members[i].first));
        }
        count_ = members.size() - base;
    }

    static std::uint32_t hashOf(std::string_view key) noexcept { return static_cast<std::uint32_t>(keyHash(key)); }

    // Starts loading the key's first slot, which a large index rarely has in
    // the cache, while the member's value is read.
    void prefetch(std::uint32_t hash) const noexcept { __builtin_prefetch(&slots_[hash & mask_]); }

    // The position (from `base`) of the member with the key, or -1; a key
    // not found is taken in as the next member's.
    std::ptrdiff_t findOrAdd(const std::vector<Json::Member>& members, std::size_t base, std::string_view key,
                             std::uint32_t hash) {
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            const Slot& slot = slots_[at];
            if (slot.position == 0) break;
            if (slot.hash == hash) {
                const std::string& k = members[base + slot.position - 1].first;
                if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) {
                    return static_cast<std::ptrdiff_t>(slot.position - 1);
                }
            }
        }
        if ((count_ + 1) * 2 > slots_.size()) grow(count_ + 1);
        place(static_cast<std::uint32_t>(count_), hash);
        ++count_;
        return -1;
    }

private:
    struct Slot {
        std::uint32_t position = 0;  // member position + 1; 0 is a free slot
        std::uint32_t hash = 0;
    };

    void place(std::uint32_t position, std::uint32_t hash) noexcept {
        std::size_t at = hash & mask_;
        while (slots_[at].position != 0) at = (at + 1) & mask_;
        slots_[at] = Slot{position + 1, hash};
    }

    // Room for `members` keys at most half full, the present ones placed again.
    void grow(std::size_t members) {
        std::size_t size = 16;
        while (size < members * 2) size *= 2;
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(size, Slot{});
        mask_ = size - 1;
        for (const Slot& slot : old) {
            if (slot.position != 0) place(slot.position - 1, slot.hash);
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

}  // namespace

// ---- values -----------------------------------------------------------------

Json::Json(std::string text) : kind_(Kind::String), text_(new std::string(std::move(text))) {}

Json::Json(std::string_view text) : kind_(Kind::String), text_(new std::string(text)) {}

Json::Json(const char* text) : kind_(Kind::String), text_(new std::string(text ? text : "")) {}

Json::Json(Kind kind) noexcept : kind_(kind) {
    if (kind == Kind::String || kind == Kind::Array || kind == Kind::Object) text_ = nullptr;
}

Json::Json(const Json& other) : kind_(other.kind_), flag_(other.flag_) {
    switch (kind_) {
        case Kind::String: text_ = other.text_ ? new std::string(*other.text_) : nullptr; break;
        case Kind::Array: items_ = other.items_ ? new Items(*other.items_) : nullptr; break;
        case Kind::Object: members_ = other.members_ ? new Members(*other.members_) : nullptr; break;
        default: number_ = other.number_;
    }
}

Json::Json(Json&& other) noexcept : kind_(other.kind_), flag_(other.flag_) {
    switch (kind_) {
        case Kind::String:
        case Kind::Array:
        case Kind::Object:
            text_ = other.text_;  // the same pointer slot for all three
            other.text_ = nullptr;
            break;
        default: number_ = other.number_;
    }
}

Json& Json::operator=(const Json& other) {
    if (this != &other) *this = Json(other);
    return *this;
}

Json& Json::operator=(Json&& other) noexcept {
    if (this == &other) return *this;
    // The old contents may own `other` (a member moved out of its parent).
    Json taken(std::move(other));
    release();
    kind_ = taken.kind_;
    flag_ = taken.flag_;
    if (kind_ == Kind::String || kind_ == Kind::Array || kind_ == Kind::Object) {
        text_ = taken.text_;
        taken.text_ = nullptr;
    } else {
        number_ = taken.number_;
    }
    return *this;
}

Json::~Json() { release(); }

void Json::release() noexcept {
    switch (kind_) {
        case Kind::String: delete text_; break;
        case Kind::Array: delete items_; break;
        case Kind::Object: delete members_; break;
        default: break;
    }
    number_ = 0.0;
}

void Json::become(Kind kind) noexcept {
    release();
    kind_ = kind;
    flag_ = false;
    if (kind == Kind::String || kind == Kind::Array || kind == Kind::Object) text_ = nullptr;
}

const std::string& Json::text() const noexcept {
    return kind_ == Kind::String && text_ ? *text_ : emptyText();
}

const Json::Items& Json::items() const noexcept {
    return kind_ == Kind::Array && items_ ? *items_ : emptyItems();
}

const Json::Members& Json::members() const noexcept {
    return kind_ == Kind::Object && members_ ? *members_ : emptyMembers();
}

Json::Items* Json::mutableItems() {
    if (kind_ != Kind::Array) return nullptr;
    if (!items_) items_ = new Items();
    return items_;
}

Json::Members* Json::mutableMembers() {
    if (kind_ != Kind::Object) return nullptr;
    if (!members_) members_ = new Members();
    return members_;
}

std::string Json::toText() const {
    switch (kind_) {
        case Kind::Bool: return flag_ ? "true" : "false";
        case Kind::Number: {
            std::string out;
            appendNumber(out, number_);
            return out;
        }
        case Kind::String: return text();
        default: return std::string();
    }
}

const Json* Json::find(std::string_view key) const noexcept {
    if (kind_ != Kind::Object || !members_) return nullptr;
    for (const Member& m : *members_) {
        if (m.first.size() == key.size() && std::memcmp(m.first.data(), key.data(), key.size()) == 0) {
            return &m.second;
        }
    }
    return nullptr;
}

Json* Json::find(std::string_view key) noexcept {
    return const_cast<Json*>(static_cast<const Json*>(this)->find(key));
}

const Json& Json::get(std::string_view key) const noexcept {
    static const Json null;
    const Json* member = find(key);
    return member ? *member : null;
}

std::string Json::getString(std::string_view key, std::string_view fallback) const {
    const Json* member = find(key);
    if (member && member->kind_ == Kind::String) return member->text();
    return std::string(fallback);
}

double Json::getNumber(std::string_view key, double fallback) const noexcept {
    const Json* member = find(key);
    return member && member->kind_ == Kind::Number ? member->number_ : fallback;
}

bool Json::getBool(std::string_view key, bool fallback) const noexcept {
    const Json* member = find(key);
    return member && member->kind_ == Kind::Bool ? member->flag_ : fallback;
}

Json* Json::set(std::string_view key, Json value) {
    if (kind_ != Kind::Object) become(Kind::Object);
    if (Json* existing = find(key)) {
        *existing = std::move(value);
        return existing;
    }
    Members* members = mutableMembers();
    members->emplace_back(std::string(key), std::move(value));
    return &members->back().second;
}

Json* Json::push(Json value) {
    if (kind_ != Kind::Array) become(Kind::Array);
    Items* items = mutableItems();
    items->push_back(std::move(value));
    return &items->back();
}

// ---- text form --------------------------------------------------------------

std::string jsonEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    appendEscaped(out, text);
    return out;
}

std::string Json::dump(bool pretty) const {
    std::string out;
    dumpTo(out, pretty, 0);
    return out;
}

void Json::dumpTo(std::string& out, bool pretty, int depth) const {
    switch (kind_) {
        case Kind::Null: out.append("null", 4); break;
        case Kind::Bool: flag_ ? out.append("true", 4) : out.append("false", 5); break;
        case Kind::Number:
            if (std::isfinite(number_)) {
                appendNumber(out, number_);
            } else {
                out.append("null", 4);
            }
            break;
        case Kind::String:
            out.push_back('"');
            if (text_) appendEscaped(out, *text_);
            out.push_back('"');
            break;
        case Kind::Array: {
            out.push_back('[');
            const Items& list = items();
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i) out.push_back(',');
                if (pretty) appendIndent(out, depth + 1);
                list[i].dumpTo(out, pretty, depth + 1);
            }
            if (pretty && !list.empty()) appendIndent(out, depth);
            out.push_back(']');
            break;
        }
        case Kind::Object: {
            out.push_back('{');
            const Members& list = members();
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i) out.push_back(',');
                if (pretty) appendIndent(out, depth + 1);
                out.push_back('"');
                appendEscaped(out, list[i].first);
                pretty ? out.append("\": ", 3) : out.append("\":", 2);
                list[i].second.dumpTo(out, pretty, depth + 1);
            }
            if (pretty && !list.empty()) appendIndent(out, depth);
            out.push_back('}');
            break;
        }
    }
}

bool Json::parse(std::string_view input, Json& out, std::string* error) {
    JsonParser parser(input.data(), input.data() + input.size());
    Json result;
    if (!parser.run(result)) {
        if (error) {
            *error = parser.reason();
            *error += " at byte ";
            *error += std::to_string(parser.offset());
        }
        return false;
    }
    out = std::move(result);
    return true;
}

// ---- parser -----------------------------------------------------------------

bool JsonParser::fail(const char* reason) noexcept {
    if (!reason_) reason_ = reason;
    return false;
}

void JsonParser::skipBlanks() noexcept {
    while (pos_ < end_ && kSets.blank[static_cast<unsigned char>(*pos_)]) ++pos_;
}

bool JsonParser::run(Json& out) {
    if (end_ - pos_ >= 3 && std::memcmp(pos_, "\xEF\xBB\xBF", 3) == 0) pos_ += 3;
    if (!value(0, out)) return false;
    skipBlanks();
    if (pos_ != end_) return fail("trailing characters");
    return true;
}

bool JsonParser::value(int depth, Json& out) {
    if (depth >= 65) return fail("nested too deep");
    skipBlanks();
    if (pos_ == end_) return fail("unexpected end");
    const char c = *pos_;
    const std::ptrdiff_t left = end_ - pos_;
    switch (c) {
        case '"': {
            out.become(Json::Kind::String);
            out.text_ = new std::string();
            return string(*out.text_);
        }
        case '[': return array(depth, out);
        case '{': return object(depth, out);
        default: break;
    }
    if (left >= 4 && std::memcmp(pos_, "true", 4) == 0) {
        pos_ += 4;
        out = Json(true);
        return true;
    }
    if (left >= 5 && std::memcmp(pos_, "false", 5) == 0) {
        pos_ += 5;
        out = Json(false);
        return true;
    }
    if (left >= 4 && std::memcmp(pos_, "null", 4) == 0) {
        pos_ += 4;
        out = Json();
        return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    return fail("unexpected character");
}

bool JsonParser::number(Json& out) {
    const char* start = pos_;
    while (pos_ < end_ && kSets.numberRun[static_cast<unsigned char>(*pos_)]) ++pos_;
    // Only the run is converted, and the part of it that a decimal number
    // reads; the rest of the run is ignored (1.2.3 reads as 1.2).
    double x = 0.0;
    const std::from_chars_result r = std::from_chars(start, pos_, x, std::chars_format::general);
    if (r.ec == std::errc::invalid_argument || r.ptr == start) return fail("bad number");
    if (r.ec == std::errc::result_out_of_range) x = outOfRange(start, r.ptr);
    out = Json(x);
    return true;
}

bool JsonParser::hex4(std::uint32_t& unit) {
    if (end_ - pos_ < 4) return fail("bad \\u escape");
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = *pos_++;
        std::uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return fail("bad \\u escape");
        }
        u = (u << 4) | digit;
    }
    unit = u;
    return true;
}

bool JsonParser::string(std::string& out) {
    ++pos_;  // the opening quote
    // Most strings hold no escape: take them in one piece at their exact size.
    const char* p = pos_;
    while (p < end_ && *p != '"' && *p != '\\') ++p;
    if (p == end_) {
        pos_ = end_;
        return fail("unterminated string");
    }
    if (*p == '"') {
        out.assign(pos_, static_cast<std::size_t>(p - pos_));
        pos_ = p + 1;
        return true;
    }
    out.clear();
    while (true) {
        const char* run = pos_;
        while (pos_ < end_ && *pos_ != '"' && *pos_ != '\\') ++pos_;
        out.append(run, static_cast<std::size_t>(pos_ - run));
        if (pos_ == end_) return fail("unterminated string");
        if (*pos_++ == '"') return true;
        if (pos_ == end_) return fail("unterminated string");
        const char e = *pos_++;
        switch (e) {
            case '"':
            case '/':
            case '\\': out.push_back(e); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t u;
                if (!hex4(u)) return false;
                if (u >= 0xD800 && u <= 0xDBFF && end_ - pos_ >= 6 && pos_[0] == '\\' && pos_[1] == 'u') {
                    pos_ += 2;
                    std::uint32_t v;
                    if (!hex4(v)) return false;
                    if (v >= 0xDC00 && v <= 0xDFFF) {
                        appendUtf8(out, 0x10000 + (u - 0xD800) * 0x400 + (v - 0xDC00));
                    } else {
                        appendUtf8(out, u);
                        appendUtf8(out, v);
                    }
                } else {
                    appendUtf8(out, u);
                }
                break;
            }
            default: return fail("bad escape");
        }
    }
}

bool JsonParser::array(int depth, Json& out) {
    ++pos_;
    skipBlanks();
    const std::size_t base = itemStack_.size();
    if (pos_ < end_ && *pos_ == ']') {
        ++pos_;
        out.become(Json::Kind::Array);
        return true;
    }
    while (true) {
        Json element;
        if (!value(depth + 1, element)) return false;
        itemStack_.push_back(std::move(element));
        skipBlanks();
        if (pos_ < end_ && *pos_ == ',') {
            ++pos_;
            continue;
        }
        if (pos_ < end_ && *pos_ == ']') {
            ++pos_;
            break;
        }
        return fail("expected ',' or ']'");
    }
    auto* items = new Json::Items();
    items->reserve(itemStack_.size() - base);
    for (std::size_t i = base; i < itemStack_.size(); ++i) items->push_back(std::move(itemStack_[i]));
    itemStack_.resize(base);
    out.become(Json::Kind::Array);
    out.items_ = items;
    return true;
}

bool JsonParser::object(int depth, Json& out) {
    ++pos_;
    skipBlanks();
    const std::size_t base = memberStack_.size();
    if (pos_ < end_ && *pos_ == '}') {
        ++pos_;
        out.become(Json::Kind::Object);
        return true;
    }
    MemberIndex index;
    while (true) {
        skipBlanks();
        if (pos_ == end_ || *pos_ != '"') return fail("expected key");
        std::string key;
        if (!string(key)) return false;
        std::uint32_t hash = 0;
        if (index.active()) {
            hash = MemberIndex::hashOf(key);
            index.prefetch(hash);
        }
        skipBlanks();
        if (pos_ == end_ || *pos_ != ':') return fail("expected ':'");
        ++pos_;
        Json member;
        if (!value(depth + 1, member)) return false;
        // A key seen again replaces the earlier value and keeps its place.
        Json* existing = nullptr;
        if (index.active()) {
            const std::ptrdiff_t at = index.findOrAdd(memberStack_, base, key, hash);
            if (at >= 0) existing = &memberStack_[base + static_cast<std::size_t>(at)].second;
        } else {
            for (std::size_t i = base; i < memberStack_.size(); ++i) {
                const std::string& k = memberStack_[i].first;
                if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) {
                    existing = &memberStack_[i].second;
                    break;
                }
            }
        }
        if (existing) {
            *existing = std::move(member);
        } else {
            memberStack_.emplace_back(std::move(key), std::move(member));
            if (!index.active() && memberStack_.size() - base > MemberIndex::kAfter) index.build(memberStack_, base);
        }
        skipBlanks();
        if (pos_ < end_ && *pos_ == ',') {
            ++pos_;
            continue;
        }
        if (pos_ < end_ && *pos_ == '}') {
            ++pos_;
            break;
        }
        return fail("expected ',' or '}'");
    }
    auto* members = new Json::Members();
    members->reserve(memberStack_.size() - base);
    for (std::size_t i = base; i < memberStack_.size(); ++i) members->push_back(std::move(memberStack_[i]));
    memberStack_.resize(base);
    out.become(Json::Kind::Object);
    out.members_ = members;
    return true;
}

}  // namespace vorn
