// The TOML reader: the one scanner of TOML text, 1.1 or 1.0. It reads a whole
// document, in one pass and without recursion, into whatever its Builder makes
// (Python objects for the module); arrays and inline tables open frames on a
// NestingStack. Which tables may still be extended is kept beside the
// document, per table, in one flat map.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velm/nesting.hpp"
#include "velm/text_error.hpp"

namespace Velm::Toml {

// A document that is not TOML: what is wrong, and the byte offset where.
class DecodeError : public std::runtime_error {
public:
    DecodeError(const std::string& message, std::size_t offset) : std::runtime_error(message), offset_(offset) {}
    std::size_t offset() const noexcept { return offset_; }

private:
    std::size_t offset_;
};

// A date-time value: an offset date-time, a local date-time, a local date or a
// local time; fractions of a second are cut to microseconds.
struct DateTime {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, micro = 0;
    int offset_minutes = 0;
    bool has_date = false;
    bool has_time = false;
    bool has_offset = false;
};

// What a Builder provides. Node is a cheap handle (null for none) to a value
// already in the document; Value and Key are owned and move without failing.
//   Node root()
//   Key key(const char*, size_t)                      valid UTF-8
//   Value string(const char*, size_t)                 valid UTF-8
//   Value integer(int64_t), boolean(bool), date_time(const DateTime&)
//   Value floating(const char*, size_t)               the float's text without underscores
//   Value table(), array()                            an inline table, a static array
//   Node node(const Value&)                           the table or array a Value holds
//   Node find(Node table, const Key&)                 the value under the key, or null
//   Node add_table(Node table, Key&&), add_array(Node table, Key&&)   under a key not present
//   Node append_table(Node array), last(Node array)
//   bool put(Node table, Key&&, Value&&)              false, and nothing changed, when the key is present
//   void append(Node array, Value&&)
template <class B>
concept TomlBuilder = requires(B& b, const char* p, std::size_t n, typename B::Node node, typename B::Key&& k,
                               typename B::Value&& v, const typename B::Value& cv, const typename B::Key& ck) {
    { b.root() } -> std::same_as<typename B::Node>;
    { b.key(p, n) } -> std::same_as<typename B::Key>;
    { b.string(p, n) } -> std::same_as<typename B::Value>;
    { b.integer(std::int64_t{}) } -> std::same_as<typename B::Value>;
    { b.floating(p, n) } -> std::same_as<typename B::Value>;
    { b.boolean(true) } -> std::same_as<typename B::Value>;
    { b.date_time(DateTime{}) } -> std::same_as<typename B::Value>;
    { b.table() } -> std::same_as<typename B::Value>;
    { b.array() } -> std::same_as<typename B::Value>;
    { b.node(cv) } -> std::same_as<typename B::Node>;
    { b.find(node, ck) } -> std::same_as<typename B::Node>;
    { b.add_table(node, std::move(k)) } -> std::same_as<typename B::Node>;
    { b.add_array(node, std::move(k)) } -> std::same_as<typename B::Node>;
    { b.append_table(node) } -> std::same_as<typename B::Node>;
    { b.last(node) } -> std::same_as<typename B::Node>;
    { b.put(node, std::move(k), std::move(v)) } -> std::same_as<bool>;
    b.append(node, std::move(v));
};

// The TOML version a document is read as: 1.1 adds inline tables over several
// lines (with comments and a trailing comma), the \e and \xHH escapes, and
// times without seconds; reading as 1.0 refuses each of them by name.
enum class Version : std::uint8_t { V1_0, V1_1 };

namespace reading {

// How a table (or array of tables) may still be extended. Anything else in a
// document (a value, an inline table, a static array) is closed.
enum class Made : std::uint8_t {
    Implicit,  // by a header, as the parent of the table it names: one header may still define it
    Header,    // by its own header
    Dotted,    // by dotted keys, extendable by more of them in the same section
    Tables,    // an array of tables
};

struct State {
    Made made;
    std::uint32_t section;  // Dotted: the section (or inline table) whose keys made it
};

// Node -> State, open addressing: one probe sequence per look-up, whatever
// the number of tables.
template <class Node>
class StateMap {
public:
    StateMap() { slots_.resize(MIN_SLOTS); }

    State* find(Node node) noexcept {
        if (node == Node{}) return nullptr;
        for (std::size_t i = hash(node);; i = (i + 1) & (slots_.size() - 1)) {
            Slot& s = slots_[i];
            if (s.node == node) return &s.state;
            if (s.node == Node{}) return nullptr;
        }
    }

    void set(Node node, Made made, std::uint32_t section = 0) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        place(node, State{made, section});
        ++used_;
    }

private:
    static constexpr std::size_t MIN_SLOTS = 64;

    struct Slot {
        Node node{};
        State state{};
    };

    std::size_t hash(Node node) const noexcept {
        const auto h = reinterpret_cast<std::uintptr_t>(node) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(h >> 20) & (slots_.size() - 1);
    }

    void place(Node node, State state) noexcept {
        std::size_t i = hash(node);
        while (slots_[i].node != Node{}) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = Slot{node, state};
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& s : old) {
            if (s.node != Node{}) place(s.node, s.state);
        }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

inline bool is_bare_key(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}

inline int hex_value(char c) noexcept {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Control characters TOML allows nowhere but as tab (and line breaks where lines break).
inline bool is_control(unsigned char c) noexcept { return (c < 0x20 && c != '\t') || c == 0x7F; }

inline bool is_leap(int y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline int days_in_month(int y, int m) noexcept {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

inline std::uint64_t load64(const void* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

inline constexpr std::uint64_t ONES = 0x0101010101010101ull;
inline constexpr std::uint64_t HIGHS = 0x8080808080808080ull;

// The high bit of each byte of w below n (n <= 0x80), and of each byte equal
// to c. Above the lowest byte flagged, bytes may be flagged wrongly.
inline std::uint64_t bytes_below(std::uint64_t w, unsigned n) noexcept { return (w - ONES * n) & ~w & HIGHS; }
inline std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) noexcept {
    const std::uint64_t v = w ^ (ONES * c);
    return (v - ONES) & ~v & HIGHS;
}

// The offset of the first byte that is not strict UTF-8 (no overlong forms,
// no surrogates, nothing above U+10FFFF), or n.
inline std::size_t utf8_fault(const unsigned char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            while (i + 8 <= n && (load64(p + i) & HIGHS) == 0) i += 8;
            continue;
        }
        const Utf8Char c = utf8_char(p + i, n - i);
        if (!c.valid) return i;
        i += c.size;
    }
    return n;
}

}  // namespace reading

// Reads the UTF-8 text [begin, end) into `builder`'s root table. The text must
// be followed by a NUL byte (*end == 0), which ends every scan without a bound check.
template <TomlBuilder B>
class Reader {
    using Node = typename B::Node;
    using Value = typename B::Value;
    using Key = typename B::Key;
    using Made = reading::Made;

public:
    Reader(B& builder, const char* begin, const char* end, Version version = Version::V1_1) noexcept
        : b_(builder), begin_(begin), end_(end), p_(begin), v1_1_(version == Version::V1_1) {}

    void read() {
        // A byte order mark says nothing in UTF-8.
        if (p_[0] == '\xEF' && p_[1] == '\xBB' && p_[2] == '\xBF') p_ += 3;
        Node table = b_.root();
        std::size_t depth = 1;
        for (;;) {
            skip_ws();
            const char c = *p_;
            if (c == '\n') {
                ++p_;
                continue;
            }
            if (c == '\r' || c == '#') {
                line_end();
                continue;
            }
            if (c == '\0' && p_ == end_) return;
            if (c == '[') {
                table = header(depth);
            } else {
                key_value(table, depth);
            }
            line_end();
        }
    }

private:
    // ---- errors ----------------------------------------------------------------------

    [[noreturn]] [[gnu::cold]] void fail(const char* message, const char* at) const {
        throw DecodeError(message, static_cast<std::size_t>(at - begin_));
    }
    [[noreturn]] [[gnu::cold]] void fail(const char* message) const { fail(message, p_); }

    [[noreturn]] [[gnu::cold]] void unexpected(const char* expected) const {
        std::string message = "Expected " + std::string(expected);
        if (at_end()) {
            message += ", found the end of the document";
        } else if (*p_ == '\n' || (*p_ == '\r' && end_ - p_ >= 2 && p_[1] == '\n')) {
            message += ", found the end of the line";
        } else if (reading::is_control(static_cast<unsigned char>(*p_))) {
            message += ", found a control character";
        }
        throw DecodeError(message, static_cast<std::size_t>(p_ - begin_));
    }

    // Syntax TOML 1.1 added, met while reading as 1.0: named, so that a tool
    // can tell what keeps a document from 1.0 readers.
    [[noreturn]] [[gnu::cold]] void not_1_0(const char* feature, const char* at) const {
        throw DecodeError("TOML 1.1 syntax refused under toml_version=\"1.0\": " + std::string(feature),
                          static_cast<std::size_t>(at - begin_));
    }

    void nest(std::size_t depth) const {
        if (depth > MAX_NESTING_DEPTH) fail("nesting too deep: more than 512 levels of arrays or tables");
    }

    bool at_end() const noexcept { return p_ == end_; }

    // ---- white space, comments, line ends ----------------------------------------------

    void skip_ws() noexcept {
        while (*p_ == ' ' || *p_ == '\t') ++p_;
    }

    // Past bytes that are none of X, Y, a control character or DEL: eight at a time.
    template <unsigned char X, unsigned char Y>
    const char* plain_run(const char* p) const noexcept {
        static_assert(std::endian::native == std::endian::little, "the first byte found is the lowest flagged");
        while (end_ - p >= 8) {
            const std::uint64_t w = reading::load64(p);
            const std::uint64_t special = reading::bytes_below(w, 0x20) | reading::bytes_equal(w, 0x7F) |
                                          reading::bytes_equal(w, X) | reading::bytes_equal(w, Y);
            if (special != 0) return p + (std::countr_zero(special) >> 3);
            p += 8;
        }
        for (;; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c == 0x7F || c == X || c == Y) return p;  // the NUL after the text stops it
        }
    }

    void skip_comment() {
        ++p_;  // '#'
        for (;;) {
            p_ = plain_run<0x7F, 0x7F>(p_);
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '\n' || (c == '\0' && at_end())) return;
            if (c == '\r' && p_[1] == '\n') return;
            if (reading::is_control(c)) fail("Control characters are not allowed in comments");
            ++p_;
        }
    }

    // White space, a comment, then a line break or the end.
    void line_end() {
        skip_ws();
        if (*p_ == '#') skip_comment();
        if (*p_ == '\n') {
            ++p_;
        } else if (*p_ == '\r' && p_[1] == '\n') {
            p_ += 2;
        } else if (!at_end()) {
            unexpected("a line break or the end of the document after a statement");
        }
    }

    // White space and line breaks, and comments too where `Comments` (in arrays; not in strings).
    template <bool Comments = true>
    void skip_blank() {
        for (;;) {
            skip_ws();
            if (*p_ == '\n') {
                ++p_;
            } else if (*p_ == '\r' && p_[1] == '\n') {
                p_ += 2;
            } else if (Comments && *p_ == '#') {
                skip_comment();
            } else {
                return;
            }
        }
    }

    // ---- keys ----------------------------------------------------------------------------

    // A dotted key into keys_ (one Key a part), with the white space after it.
    void read_key() {
        keys_.clear();
        for (;;) {
            const char c = *p_;
            if (reading::is_bare_key(c)) {
                const char* s = p_;
                while (reading::is_bare_key(*p_)) ++p_;
                keys_.push_back(b_.key(s, static_cast<std::size_t>(p_ - s)));
            } else if (c == '"') {
                ++p_;
                std::size_t n = 0;
                const char* s = basic_string(n);
                keys_.push_back(b_.key(s, n));
            } else if (c == '\'') {
                ++p_;
                const char* s = p_;
                literal_line();
                keys_.push_back(b_.key(s, static_cast<std::size_t>(p_ - 1 - s)));
            } else {
                unexpected("a key");
            }
            skip_ws();
            if (*p_ != '.') return;
            ++p_;
            skip_ws();
        }
    }

    // ---- tables --------------------------------------------------------------------------

    // Tells a builder that keeps places (a typed reader placing its errors)
    // where what it makes next starts; the others never see it.
    void here() {
        if constexpr (requires { b_.at(std::size_t{}); }) b_.at(static_cast<std::size_t>(p_ - begin_));
    }

    // "[name]" or "[[name]]": the table that the following pairs go into.
    Node header(std::size_t& depth) {
        here();
        ++p_;
        const bool array = *p_ == '[';
        if (array) ++p_;
        skip_ws();
        read_key();
        ++section_;
        const char* at = p_;  // errors about the name are reported past it
        if (*p_ != ']' || (array && p_[1] != ']')) unexpected(array ? "']]' at the end of a header" : "']' at the end of a header");
        Node t = b_.root();
        depth = 1;
        const std::size_t last = keys_.size() - 1;
        for (std::size_t i = 0; i < last; ++i) {
            nest(++depth);
            Node c = b_.find(t, keys_[i]);
            if (c == Node{}) {
                c = b_.add_table(t, std::move(keys_[i]));
                states_.set(c, Made::Implicit);
            } else {
                const reading::State* s = states_.find(c);
                if (s == nullptr) fail("Cannot extend a value that is not a table", at);
                if (s->made == Made::Tables) {
                    nest(++depth);
                    c = b_.last(c);
                }
            }
            t = c;
        }
        nest(++depth);
        Node c = b_.find(t, keys_[last]);
        if (array) {
            nest(++depth);
            if (c == Node{}) {
                c = b_.add_array(t, std::move(keys_[last]));
                states_.set(c, Made::Tables);
            } else {
                const reading::State* s = states_.find(c);
                if (s == nullptr || s->made != Made::Tables) {
                    fail("Cannot append to a value that is not an array of tables", at);
                }
            }
            t = b_.append_table(c);
            states_.set(t, Made::Header);
            p_ += 2;
            return t;
        }
        if (c == Node{}) {
            c = b_.add_table(t, std::move(keys_[last]));
            states_.set(c, Made::Header);
        } else {
            reading::State* s = states_.find(c);
            if (s == nullptr || s->made != Made::Implicit) fail("Cannot define a table twice", at);
            s->made = Made::Header;
        }
        ++p_;
        return c;
    }

    // The table a dotted key's part names, made in `section` if it is new.
    Node dotted(Node t, std::size_t i, std::uint32_t section, const char* at) {
        Node c = b_.find(t, keys_[i]);
        if (c == Node{}) {
            c = b_.add_table(t, std::move(keys_[i]));
            states_.set(c, Made::Dotted, section);
            return c;
        }
        reading::State* s = states_.find(c);
        if (s != nullptr) {
            if (s->made == Made::Implicit) {
                s->made = Made::Dotted;
                s->section = section;
                return c;
            }
            if (s->made == Made::Dotted && s->section == section) return c;
        }
        fail("Cannot extend a table or value defined earlier through a dotted key", at);
    }

    // Navigates a dotted key from `t`; returns the table its last part goes into.
    Node key_target(Node t, std::size_t& depth, std::uint32_t section, const char* at) {
        for (std::size_t i = 0; i + 1 < keys_.size(); ++i) {
            nest(++depth);
            t = dotted(t, i, section, at);
        }
        return t;
    }

    void key_value(Node table, std::size_t depth) {
        here();
        const char* at = p_;
        read_key();
        table = key_target(table, depth, section_, at);
        if (*p_ != '=') unexpected("'=' after a key");
        ++p_;
        skip_ws();
        Key key = std::move(keys_.back());
        value_into(table, std::move(key), at, depth);
    }

    // ---- values ----------------------------------------------------------------------------

    // An open array or inline table; the items of inline tables go to `target`
    // under `key` (dotted keys lead below the table itself).
    struct Frame {
        Value container;
        Node node;
        Node target{};
        Key key{};
        const char* key_at = nullptr;
        std::uint32_t section = 0;
        std::size_t depth = 0;
        std::size_t value_depth = 0;  // of the item or value being read in it
        bool is_table = false;
    };

    // Bit of the sections of inline tables: implicit tables exist only outside them.
    static constexpr std::uint32_t INLINE_SECTION_BIT = 0x80000000u;

    // Reads the value at the cursor and puts it into `table` under `key`. Arrays and
    // inline tables are read on the frame stack, items delivered as they end.
    void value_into(Node table, Key&& key, const char* key_at, std::size_t depth) {
        here();
        if (*p_ != '[' && *p_ != '{') {
            if (!b_.put(table, std::move(key), scalar())) fail("Cannot define a key twice", key_at);
            return;
        }
        NestingStack<Frame> stack;
        Value v;
        for (;;) {
            here();
            const char c = *p_;
            const std::size_t d = stack.empty() ? depth + 1 : stack.top().value_depth;
            if (c == '[') {
                open(stack, b_.array(), d);
                skip_blank();
                if (*p_ != ']') continue;
                ++p_;
                v = close(stack);
            } else if (c == '{') {
                Frame& f = open(stack, b_.table(), d);
                f.is_table = true;
                f.section = INLINE_SECTION_BIT | ++inline_sections_;
                inline_blank();
                if (*p_ != '}') {
                    inline_key(f);
                    continue;
                }
                ++p_;
                v = close(stack);
            } else {
                v = scalar();
            }
            // Hands the value to the containers it completes, innermost first.
            for (;;) {
                if (stack.empty()) {
                    if (!b_.put(table, std::move(key), std::move(v))) fail("Cannot define a key twice", key_at);
                    return;
                }
                Frame& f = stack.top();
                if (f.is_table) {
                    if (!b_.put(f.target, std::move(f.key), std::move(v))) fail("Cannot define a key twice", f.key_at);
                    inline_blank();
                    if (*p_ == ',') {
                        const char* comma = p_;
                        ++p_;
                        inline_blank();
                        if (*p_ != '}') {
                            inline_key(f);
                            break;
                        }
                        if (!v1_1_) not_1_0("a trailing comma in an inline table", comma);
                    }
                    if (*p_ != '}') unexpected("',' or '}' after a value in an inline table");
                } else {
                    b_.append(f.node, std::move(v));
                    skip_blank();
                    if (*p_ == ',') {
                        ++p_;
                        skip_blank();
                        if (*p_ != ']') break;
                    } else if (*p_ != ']') {
                        unexpected("',' or ']' after a value in an array");
                    }
                }
                ++p_;
                v = close(stack);
            }
        }
    }

    // Past the opening bracket or brace of a container at depth `d`.
    Frame& open(NestingStack<Frame>& stack, Value&& container, std::size_t d) {
        ++p_;
        nest(d);
        const Node n = b_.node(container);
        Frame& f = stack.push(std::move(container), n);
        f.depth = d;
        f.value_depth = d + 1;
        return f;
    }

    Value close(NestingStack<Frame>& stack) noexcept {
        Value v = std::move(stack.top().container);
        stack.pop();
        return v;
    }

    // Blank space between the items of an inline table: line breaks and
    // comments there are TOML 1.1.
    void inline_blank() {
        skip_ws();
        const char c = *p_;
        if (c != '\n' && c != '#' && !(c == '\r' && p_[1] == '\n')) return;
        if (!v1_1_) not_1_0(c == '#' ? "a comment in an inline table" : "a line break in an inline table", p_);
        skip_blank();
    }

    // A key of an inline table, through its '='.
    void inline_key(Frame& f) {
        here();
        f.key_at = p_;
        read_key();
        std::size_t depth = f.depth;
        f.target = key_target(f.node, depth, f.section, f.key_at);
        f.key = std::move(keys_.back());
        if (*p_ != '=') unexpected("'=' after a key");
        ++p_;
        skip_ws();
        f.value_depth = depth + 1;
    }

    Value scalar() {
        const char c = *p_;
        switch (c) {
            case '"': {
                if (p_[1] == '"' && p_[2] == '"') return multi_line<'"'>();
                ++p_;
                std::size_t n = 0;
                const char* s = basic_string(n);
                return b_.string(s, n);
            }
            case '\'': {
                if (p_[1] == '\'' && p_[2] == '\'') return multi_line<'\''>();
                const char* s = ++p_;
                literal_line();
                return b_.string(s, static_cast<std::size_t>(p_ - 1 - s));
            }
            case 't':
                if (p_[1] == 'r' && p_[2] == 'u' && p_[3] == 'e') {
                    p_ += 4;
                    return b_.boolean(true);
                }
                break;
            case 'f':
                if (p_[1] == 'a' && p_[2] == 'l' && p_[3] == 's' && p_[4] == 'e') {
                    p_ += 5;
                    return b_.boolean(false);
                }
                break;
            case 'i':
            case 'n':
            case '+':
            case '-':
                return number();
            default:
                if (reading::is_digit(c)) {
                    if (reading::is_digit(p_[1])) {
                        if (p_[2] == ':') return date_time();
                        if (reading::is_digit(p_[2]) && reading::is_digit(p_[3]) && p_[4] == '-') return date_time();
                    }
                    return number();
                }
        }
        unexpected("a value");
    }

    // ---- strings ---------------------------------------------------------------------------

    // A one-line basic string, its opening quote just read: its text, with escapes
    // made into characters in scratch_ when it has any. The cursor ends past the closing quote.
    const char* basic_string(std::size_t& n) {
        const char* s = p_;
        for (;;) {
            p_ = plain_run<'"', '\\'>(p_);
            const char c = *p_;
            if (c == '"') {
                n = static_cast<std::size_t>(p_ - s);
                ++p_;
                return s;
            }
            if (c == '\\') break;
            if (c != '\t') bad_string_char();
            ++p_;
        }
        scratch_.assign(s, p_);
        for (;;) {
            const char* run = p_;
            p_ = plain_run<'"', '\\'>(p_);
            scratch_.append(run, p_);
            const char c = *p_;
            if (c == '"') {
                ++p_;
                n = scratch_.size();
                return scratch_.data();
            }
            if (c == '\\') {
                escape(false);
                continue;
            }
            if (c != '\t') bad_string_char();
            scratch_.push_back(c);
            ++p_;
        }
    }

    [[noreturn]] [[gnu::cold]] void bad_string_char() const {
        if (at_end()) fail("Unterminated string");
        if (*p_ == '\n' || *p_ == '\r') fail("Line break in a one-line string");
        fail("Control characters are not allowed in strings (escape them)");
    }

    // A one-line literal string, its opening quote just read; the cursor ends past the closing quote.
    void literal_line() {
        for (;;) {
            p_ = plain_run<'\'', '\''>(p_);
            const char c = *p_;
            if (c == '\'') {
                ++p_;
                return;
            }
            if (c != '\t') bad_string_char();
            ++p_;
        }
    }

    // The escape at the cursor, appended to scratch_.
    void escape(bool multi_line) {
        const char* at = p_;
        ++p_;
        const char e = *p_++;
        switch (e) {
            case 'b': scratch_.push_back('\b'); return;
            case 't': scratch_.push_back('\t'); return;
            case 'n': scratch_.push_back('\n'); return;
            case 'f': scratch_.push_back('\f'); return;
            case 'r': scratch_.push_back('\r'); return;
            case '"': scratch_.push_back('"'); return;
            case '\\': scratch_.push_back('\\'); return;
            case 'u': return unicode_escape(4, at);
            case 'U': return unicode_escape(8, at);
            case 'e':
                if (!v1_1_) not_1_0("the \\e escape", at);
                scratch_.push_back('\x1B');
                return;
            case 'x':
                if (!v1_1_) not_1_0("the \\xHH escape", at);
                return unicode_escape(2, at);
            default: break;
        }
        if (multi_line && (e == ' ' || e == '\t' || e == '\n' || e == '\r')) {
            // A line-ending backslash: the break and the blank space after it vanish.
            --p_;
            skip_ws();
            if (*p_ == '\r' && p_[1] == '\n') ++p_;
            if (*p_ != '\n') fail("Only white space may follow a line-ending backslash", at);
            skip_blank<false>();
            return;
        }
        fail("Invalid escape in a string", at);
    }

    void unicode_escape(int digits, const char* at) {
        std::uint32_t cp = 0;
        for (int i = 0; i < digits; ++i) {
            const int h = reading::hex_value(*p_);
            if (h < 0) fail("Invalid Unicode escape: too few hex digits", at);
            cp = cp << 4 | static_cast<std::uint32_t>(h);
            ++p_;
        }
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) fail("Invalid Unicode escape: not a Unicode scalar value", at);
        reading::append_utf8(scratch_, cp);
    }

    // Past a line break right after the opening delimiter, which is not part of the string.
    void skip_first_break() noexcept {
        if (*p_ == '\n') {
            ++p_;
        } else if (*p_ == '\r' && p_[1] == '\n') {
            p_ += 2;
        }
    }

    // At `quote`: true at the closing delimiter, with up to two quotes before it
    // appended to the text (kept in scratch_ when `copy`); the cursor ends past it.
    bool closing(char quote, bool copy) {
        std::size_t run = 0;
        while (p_[run] == quote) ++run;
        if (run < 3) {
            if (copy) scratch_.append(p_, run);
            p_ += run;
            return false;
        }
        if (run > 5) fail("Too many quotes at the end of a multi-line string", p_ + 5);
        if (copy) {
            scratch_.append(p_, run - 3);
        } else {
            end_ml_ = p_ + (run - 3);
        }
        p_ += run;
        return true;
    }

    // A multi-line string, basic (with escapes) or literal; the cursor is at its opening delimiter.
    template <char Quote>
    Value multi_line() {
        constexpr bool ESCAPES = Quote == '"';
        p_ += 3;
        skip_first_break();
        const char* s = p_;
        // Plain text (no escape, no CR) is handed out as it stands.
        for (;;) {
            p_ = plain_run<Quote, ESCAPES ? '\\' : Quote>(p_);
            const auto c = static_cast<unsigned char>(*p_);
            if (c == Quote) {
                if (closing(Quote, false)) return b_.string(s, static_cast<std::size_t>(end_ml_ - s));
                continue;
            }
            if ((ESCAPES && c == '\\') || c == '\r') break;
            if (reading::is_control(c) && c != '\n') bad_ml_char();
            ++p_;
        }
        scratch_.assign(s, p_);
        for (;;) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == Quote) {
                if (closing(Quote, true)) return b_.string(scratch_.data(), scratch_.size());
                continue;
            }
            if (ESCAPES && c == '\\') {
                escape(true);
                continue;
            }
            ml_char(c);
        }
    }

    // One character of a multi-line string copied to scratch_: CRLF becomes LF.
    void ml_char(unsigned char c) {
        if (c == '\r' && p_[1] == '\n') {
            scratch_.push_back('\n');
            p_ += 2;
            return;
        }
        if (reading::is_control(c) && c != '\n') bad_ml_char();
        scratch_.push_back(static_cast<char>(c));
        ++p_;
    }

    [[noreturn]] [[gnu::cold]] void bad_ml_char() const {
        if (at_end()) fail("Unterminated multi-line string");
        if (*p_ == '\r') fail("A carriage return in a string must be followed by a line feed");
        fail("Control characters are not allowed in strings (escape them)");
    }

    // ---- numbers ----------------------------------------------------------------------------

    // Digits in `Base` with single underscores between them, from the cursor;
    // their value goes to `value` (`overflow` set past 64 bits) when it is given.
    template <int Base>
    void digits(std::uint64_t* value, bool* overflow) {
        bool first = true;
        for (;;) {
            const char c = *p_;
            int v = -1;
            if constexpr (Base == 16) {
                v = reading::hex_value(c);
            } else if (c >= '0' && c < '0' + (Base < 10 ? Base : 10)) {
                v = c - '0';
            }
            if (v < 0) {
                if (c == '_' && !first && digit_of<Base>(p_[1])) {
                    ++p_;
                    continue;
                }
                if (first) unexpected("a digit");
                if (c == '_') fail("An underscore in a number must stand between two digits");
                return;
            }
            first = false;
            if (value != nullptr) {
                const std::uint64_t before = *value;
                *value = before * Base + static_cast<std::uint64_t>(v);
                if (before > (~std::uint64_t{0} - static_cast<std::uint64_t>(v)) / Base) *overflow = true;
            }
            ++p_;
        }
    }

    template <int Base>
    static bool digit_of(char c) noexcept {
        if constexpr (Base == 16) return reading::hex_value(c) >= 0;
        return c >= '0' && c < '0' + (Base < 10 ? Base : 10);
    }

    [[noreturn]] [[gnu::cold]] void out_of_range(const char* at) const {
        fail("Integer out of range: TOML integers are 64-bit signed", at);
    }

    Value number() {
        const char* start = p_;
        const char sign = (*p_ == '+' || *p_ == '-') ? *p_++ : '\0';
        if (*p_ == 'i' || *p_ == 'n') {
            if ((p_[0] == 'i' && p_[1] == 'n' && p_[2] == 'f') || (p_[0] == 'n' && p_[1] == 'a' && p_[2] == 'n')) {
                p_ += 3;
                return b_.floating(start, static_cast<std::size_t>(p_ - start));
            }
            p_ = start;
            unexpected("a value");
        }
        if (*p_ == '0' && sign == '\0' && (p_[1] == 'x' || p_[1] == 'o' || p_[1] == 'b')) {
            const char kind = p_[1];
            p_ += 2;
            std::uint64_t v = 0;
            bool overflow = false;
            if (kind == 'x') {
                digits<16>(&v, &overflow);
            } else if (kind == 'o') {
                digits<8>(&v, &overflow);
            } else {
                digits<2>(&v, &overflow);
            }
            if (overflow || v > static_cast<std::uint64_t>(INT64_MAX)) out_of_range(start);
            return b_.integer(static_cast<std::int64_t>(v));
        }
        if (!reading::is_digit(*p_)) unexpected("a digit");
        const char* int_at = p_;
        std::uint64_t v = 0;
        bool overflow = false;
        // The integer part, fast for the plain case.
        while (reading::is_digit(*p_)) {
            const std::uint64_t before = v;
            const auto d = static_cast<std::uint64_t>(*p_ - '0');
            v = before * 10 + d;
            if (before > (~std::uint64_t{0} - d) / 10) overflow = true;
            ++p_;
        }
        if (*p_ == '_') {
            p_ = int_at;
            v = 0;
            overflow = false;
            digits<10>(&v, &overflow);
        }
        if (*int_at == '0' && p_ - int_at > 1) fail("Leading zeros are not allowed in a number", int_at);
        if (*p_ == '.' || *p_ == 'e' || *p_ == 'E') return fraction(start);
        const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (sign == '-' ? 1 : 0);
        if (overflow || v > limit) out_of_range(start);
        const std::int64_t i = sign == '-' ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
        return b_.integer(i);
    }

    // A float's fraction and exponent; its text goes to the builder without underscores.
    Value fraction(const char* start) {
        if (*p_ == '.') {
            ++p_;
            if (!reading::is_digit(*p_)) unexpected("a digit after the decimal point");
            digits<10>(nullptr, nullptr);
        }
        if (*p_ == 'e' || *p_ == 'E') {
            ++p_;
            if (*p_ == '+' || *p_ == '-') ++p_;
            digits<10>(nullptr, nullptr);
        }
        const std::string_view text(start, static_cast<std::size_t>(p_ - start));
        if (text.find('_') == std::string_view::npos) return b_.floating(text.data(), text.size());
        scratch_.clear();
        for (const char c : text) {
            if (c != '_') scratch_.push_back(c);
        }
        return b_.floating(scratch_.data(), scratch_.size());
    }

    // ---- dates and times -----------------------------------------------------------------------

    int two_digits() {
        if (!reading::is_digit(p_[0]) || !reading::is_digit(p_[1])) unexpected("two digits in a date or time");
        const int v = (p_[0] - '0') * 10 + (p_[1] - '0');
        p_ += 2;
        return v;
    }

    void expect(char c, const char* what) {
        if (*p_ != c) unexpected(what);
        ++p_;
    }

    void clock(DateTime& t) {
        const char* at = p_;
        t.hour = two_digits();
        expect(':', "':' in a time");
        t.minute = two_digits();
        const bool seconds = *p_ == ':';
        if (seconds) {
            ++p_;
            t.second = two_digits();
        } else if (!v1_1_) {
            not_1_0("a time without seconds", at);
        }
        if (t.hour > 23 || t.minute > 59 || t.second > 59) fail("Invalid time", at);
        // A fraction belongs to the seconds: "07:32.5" is no time.
        if (seconds && *p_ == '.') {
            ++p_;
            if (!reading::is_digit(*p_)) unexpected("a digit after the decimal point");
            int scale = 100000;
            while (reading::is_digit(*p_)) {
                t.micro += (*p_ - '0') * scale;
                scale /= 10;
                ++p_;
            }
        }
        t.has_time = true;
    }

    Value date_time() {
        const char* at = p_;
        DateTime t;
        if (p_[2] == ':') {
            clock(t);
            return b_.date_time(t);
        }
        t.year = two_digits() * 100;
        t.year += two_digits();
        expect('-', "'-' in a date");
        t.month = two_digits();
        expect('-', "'-' in a date");
        t.day = two_digits();
        if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > reading::days_in_month(t.year, t.month)) {
            fail("Invalid date", at);
        }
        t.has_date = true;
        const char sep = *p_;
        if (sep == 'T' || sep == 't' || (sep == ' ' && reading::is_digit(p_[1]) && reading::is_digit(p_[2]) && p_[3] == ':')) {
            ++p_;
            clock(t);
            const char z = *p_;
            if (z == 'Z' || z == 'z') {
                ++p_;
                t.has_offset = true;
            } else if (z == '+' || z == '-') {
                const char* off_at = p_;
                ++p_;
                const int h = two_digits();
                expect(':', "':' in a UTC offset");
                const int m = two_digits();
                if (h > 23 || m > 59) fail("Invalid UTC offset", off_at);
                t.offset_minutes = (z == '-' ? -1 : 1) * (h * 60 + m);
                t.has_offset = true;
            }
        }
        return b_.date_time(t);
    }

    B& b_;
    const char* const begin_;
    const char* const end_;
    const char* p_;
    const char* end_ml_ = nullptr;  // the end of a plain multi-line string's text
    std::vector<Key> keys_;
    std::string scratch_;
    reading::StateMap<Node> states_;
    std::uint32_t section_ = 0;          // headers so far: the current section
    std::uint32_t inline_sections_ = 0;  // inline tables so far
    const bool v1_1_;
};

// Reads the NUL-terminated UTF-8 text [begin, end) into `builder`'s root table.
template <TomlBuilder B>
void read(B& builder, const char* begin, const char* end, Version version = Version::V1_1) {
    Reader<B>(builder, begin, end, version).read();
}

}  // namespace Velm::Toml
