// The direct Nix reader: one pass over the text that hands every value to a
// Builder as it is read (Python objects for the module, a NixValue tree for
// the C++ reader), with no syntax tree and its frames on a NestingStack. It
// takes exactly the grammar's language with the same tokens; text with a
// syntax error it refuses, and the caller reads it again with the tree-sitter
// parser, which reports the error. The errors of valid text (a literal out of
// range, a failed merge, the nesting bound) are the builder's and its own,
// thrown in the order the tree reader meets them. Tokens are split as the grammar's lexer
// splits them: the longest match, so `1a` is a number and a name, `a.5` a name
// and a float, `trueish` a name.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "velm/nesting.hpp"

namespace Velm::Nix {

// What a Builder provides (Value, Key and Container are nothrow-movable; any
// of these may throw, which the caller takes as a refusal):
//   Value null(), boolean(bool)
//   Value integer(std::string_view literal, std::uint32_t offset)   as written, maybe parenthesised
//   Value floating(std::string_view literal, std::uint32_t offset)
//   Value string(std::string_view body, bool plain)   plain: a "..." body without escapes;
//                                                     otherwise the whole literal with its delimiters
//   Key key(std::string_view text, bool plain)        an identifier or a plain quoted name (plain),
//                                                     or a quoted name with escapes, quotes included
//   Container open_list(), open_set()
//   void append(Container&, Value&&)
//   void bind(Container&, Key* path, std::size_t count, Value&&, std::uint32_t offset)
//                                                     set[path...] = value, as the tree reader merges;
//                                                     `offset`: where the binding starts
//   Value close_list(Container&&), close_set(Container&&)
template <class B>
concept NixBuilder = requires(B& b, std::string_view s, std::uint32_t o, typename B::Container& c,
                              typename B::Key* k, typename B::Value&& v) {
    { b.null() } -> std::same_as<typename B::Value>;
    { b.boolean(true) } -> std::same_as<typename B::Value>;
    { b.integer(s, o) } -> std::same_as<typename B::Value>;
    { b.floating(s, o) } -> std::same_as<typename B::Value>;
    { b.string(s, true) } -> std::same_as<typename B::Value>;
    { b.key(s, true) } -> std::same_as<typename B::Key>;
    { b.open_list() } -> std::same_as<typename B::Container>;
    { b.open_set() } -> std::same_as<typename B::Container>;
    b.append(c, std::move(v));
    b.bind(c, k, std::size_t{}, std::move(v), o);
    { b.close_list(std::move(c)) } -> std::same_as<typename B::Value>;
    { b.close_set(std::move(c)) } -> std::same_as<typename B::Value>;
};

namespace scanning {

enum : std::uint8_t {
    BLANK = 1,       // \t \n \v \f \r and space: the grammar's \s
    IDENT_START = 2, // [a-zA-Z_]
    IDENT = 4,       // [a-zA-Z0-9_'-]
    DIGIT = 8,
    STRING_STOP = 16,  // " \ and NUL end a run of plain "..." text
};

constexpr std::array<std::uint8_t, 256> make_classes() noexcept {
    std::array<std::uint8_t, 256> t{};
    for (int c = '\t'; c <= '\r'; ++c) t[c] |= BLANK;
    t[' '] |= BLANK;
    for (int c = 'a'; c <= 'z'; ++c) t[c] |= IDENT_START | IDENT;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] |= IDENT_START | IDENT;
    t['_'] |= IDENT_START | IDENT;
    for (int c = '0'; c <= '9'; ++c) t[c] |= IDENT | DIGIT;
    t['\''] |= IDENT;
    t['-'] |= IDENT;
    t['"'] |= STRING_STOP;
    t['\\'] |= STRING_STOP;
    t[0] |= STRING_STOP;
    return t;
}

inline constexpr std::array<std::uint8_t, 256> CLASSES = make_classes();

constexpr bool is(char c, std::uint8_t cls) noexcept { return (CLASSES[static_cast<unsigned char>(c)] & cls) != 0; }

}  // namespace scanning

template <NixBuilder B>
class Scanner {
public:
    using Value = typename B::Value;

    Scanner(B& builder, std::string_view text) noexcept
        : b_(builder), begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // The document's value (none for a text of only blanks and comments), or
    // false when the text is refused. The first error of the builder (a
    // literal out of range, a failed merge) or of nesting stops the building;
    // the rest of the text is still read, and the error is thrown only if it
    // has no syntax error, which would come first.
    bool read(std::optional<Value>& out) {
        if (static_cast<std::size_t>(end_ - begin_) > std::numeric_limits<std::uint32_t>::max()) return false;
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;  // the lexer skips a leading BOM
        if (!skip_trivia()) return false;
        if (p_ == end_) {
            out.reset();
            return true;
        }
        Value v;
        if (!run(v)) return false;
        if (!skip_trivia() || p_ != end_) return false;  // one value a document
        if (error_) std::rethrow_exception(error_);
        out.emplace(std::move(v));
        return true;
    }

private:
    struct Frame {
        typename B::Container container;
        std::size_t depth;          // the container's own: the root container has depth 1
        std::size_t key_begin;      // a set's binding being read: its path is keys_[key_begin..]
        std::uint32_t binding_at;   // and where that binding starts
        bool is_set;
    };

    static constexpr bool is(char c, std::uint8_t cls) noexcept { return scanning::is(c, cls); }

    std::uint32_t offset() const noexcept { return static_cast<std::uint32_t>(p_ - begin_); }
    std::string_view text() const noexcept { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }

    // Calls the builder while nothing has failed; its first error is kept.
    // Inlined: it wraps every value.
    template <class F>
    [[gnu::always_inline]] void build(F&& call) {
        if (error_) return;
        try {
            call();
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void fail(std::exception_ptr error) noexcept {
        error_ = std::move(error);
        keys_.clear();
    }

    bool building() const noexcept { return !error_; }
    bool inside() const noexcept { return !stack_.empty() || !skipped_.empty(); }
    bool in_set() noexcept { return skipped_.empty() ? stack_.top().is_set : skipped_.back(); }

    // Reads one value and every value inside it.
    bool run(Value& result) {
        for (;;) {
            if (!skip_trivia() || p_ == end_) return false;
            Value v;
            const bool in = inside();
            const bool set = in && in_set();
            if (in && *p_ == (set ? '}' : ']')) {
                ++p_;
                close(v);
                const bool outer = inside();
                if (!deliver(v, result, outer, outer && in_set())) return false;
                if (!outer) return true;
                continue;
            }
            std::size_t depth = 0;  // of a container about to be read
            if (set) {
                const std::uint32_t at = offset();
                const std::size_t first = keys_.size();
                if (!read_path()) return false;
                if (building()) {
                    Frame& f = stack_.top();
                    f.key_begin = first;
                    f.binding_at = at;
                    // Each extra path component nests the value one set deeper.
                    depth = f.depth + (keys_.size() - first) - 1;
                    if (depth > MAX_NESTING_DEPTH) fail(std::make_exception_ptr(TextNestingError(text(), at)));
                }
                if (!skip_trivia() || p_ == end_) return false;
            }
            // A builder that keeps places (a typed reader placing its errors) learns where the value starts.
            if constexpr (requires { b_.at(std::uint32_t{}); }) b_.at(offset());
            const char c = *p_;
            if (c == '{' || c == '[') {
                ++p_;
                const bool is_set = c == '{';
                if (in && !set && building()) depth = stack_.top().depth;
                if (building() && depth + 1 > MAX_NESTING_DEPTH) {
                    fail(std::make_exception_ptr(TextNestingError(text(), offset() - 1)));
                }
                // An empty list or set is a value at once: it needs no frame.
                if (!skip_trivia() || p_ == end_) return false;
                if (*p_ == (is_set ? '}' : ']')) {
                    ++p_;
                    build([&] { v = is_set ? b_.close_set(b_.open_set()) : b_.close_list(b_.open_list()); });
                    if (!deliver(v, result, in, set)) return false;
                    if (!in) return true;
                    continue;
                }
                if (building()) {
                    build([&] { stack_.push(is_set ? b_.open_set() : b_.open_list(), depth + 1, keys_.size(), 0u, is_set); });
                    if (building()) continue;
                }
                skipped_.push_back(is_set);
                continue;
            }
            if (!scalar(v)) return false;
            if (!deliver(v, result, in, set)) return false;
            if (!in) return true;
        }
    }

    // Closes the innermost container, into `v` while building.
    void close(Value& v) {
        if (!skipped_.empty()) {
            skipped_.pop_back();
            return;
        }
        Frame& f = stack_.top();
        build([&] { v = f.is_set ? b_.close_set(std::move(f.container)) : b_.close_list(std::move(f.container)); });
        stack_.pop();
    }

    // Hands a finished value to the container around it (`in`: there is one,
    // `set`: a set); a binding then takes its ';'. Inlined: it runs for every
    // value, and its callers know where they are.
    [[gnu::always_inline]] bool deliver(Value& v, Value& result, bool in, bool set) {
        if (!in) {
            if (building()) result = std::move(v);
            return true;
        }
        if (building()) {
            Frame& f = stack_.top();
            if (set) {
                build([&] { b_.bind(f.container, keys_.data() + f.key_begin, keys_.size() - f.key_begin, std::move(v), f.binding_at); });
                if (building()) keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(f.key_begin), keys_.end());
            } else {
                build([&] { b_.append(f.container, std::move(v)); });
            }
        }
        if (!set) return true;
        if (!skip_trivia() || p_ == end_ || *p_ != ';') return false;
        ++p_;
        return true;
    }

    // attr ('.' attr)* '=' with blanks and comments between any two tokens.
    bool read_path() {
        for (;;) {
            if (p_ == end_) return false;
            if (*p_ == '"') {
                if (!quoted_key()) return false;
            } else if (is(*p_, scanning::IDENT_START)) {
                const char* start = p_;
                while (++p_ != end_ && is(*p_, scanning::IDENT)) {
                }
                build([&] { keys_.push_back(b_.key(std::string_view(start, static_cast<std::size_t>(p_ - start)), true)); });
            } else {
                return false;
            }
            if (!skip_trivia() || p_ == end_) return false;
            if (*p_ == '=') {
                ++p_;
                return true;
            }
            if (*p_ != '.') return false;
            ++p_;
            if (!skip_trivia()) return false;
        }
    }

    bool quoted_key() {
        const char* start = p_;
        bool plain = true;
        if (!string_end(plain)) return false;
        build([&] {
            keys_.push_back(plain ? b_.key(std::string_view(start + 1, static_cast<std::size_t>(p_ - start - 2)), true)
                                  : b_.key(std::string_view(start, static_cast<std::size_t>(p_ - start)), false));
        });
        return true;
    }

    // Any value but a container.
    bool scalar(Value& v) {
        const char c = *p_;
        if (c == '"') {
            const char* start = p_;
            bool plain = true;
            if (!string_end(plain)) return false;
            build([&] {
                v = plain ? b_.string(std::string_view(start + 1, static_cast<std::size_t>(p_ - start - 2)), true)
                          : b_.string(std::string_view(start, static_cast<std::size_t>(p_ - start)), false);
            });
            return true;
        }
        if (c == '\'') {
            const char* start = p_;
            if (!indented_string_end()) return false;
            build([&] { v = b_.string(std::string_view(start, static_cast<std::size_t>(p_ - start)), false); });
            return true;
        }
        if (is(c, scanning::IDENT_START)) return word(v);
        return number(v);
    }

    // An identifier, a select (a.b."c") or a boolean. A '.' before a digit
    // starts a float, the next value, as it does after any token.
    bool word(Value& v) {
        // true, false and null, the words of nearly every document, are
        // known by their first bytes and the one after: a list of booleans is
        // little more than these words. `null` is a name, which a select
        // (`null.a`) may follow.
        const std::size_t left = static_cast<std::size_t>(end_ - p_);
        std::size_t n = 0;
        bool is_null = false;
        if (left >= 4 && std::memcmp(p_, "true", 4) == 0) {
            n = 4;
        } else if (left >= 5 && std::memcmp(p_, "false", 5) == 0) {
            n = 5;
        } else if (left >= 4 && std::memcmp(p_, "null", 4) == 0) {
            n = 4;
            is_null = true;
        }
        p_ += n;
        if (n == 0 || (p_ != end_ && is(*p_, scanning::IDENT))) {
            while (p_ != end_ && is(*p_, scanning::IDENT)) ++p_;
        } else if (!is_null) {
            build([&] { v = b_.boolean(n == 4); });
            return true;
        }
        for (;;) {
            if (!skip_trivia()) return false;
            if (p_ == end_ || *p_ != '.' || (p_ + 1 != end_ && is(p_[1], scanning::DIGIT))) break;
            ++p_;
            if (!skip_trivia() || p_ == end_) return false;
            if (*p_ == '"') {
                bool plain = true;
                if (!string_end(plain)) return false;
            } else if (is(*p_, scanning::IDENT_START)) {
                while (++p_ != end_ && is(*p_, scanning::IDENT)) {
                }
            } else {
                return false;
            }
        }
        build([&] { v = b_.null(); });  // never evaluated
        return true;
    }

    // Past a "..." literal at p_; `plain` turns false at an escape.
    bool string_end(bool& plain) {
        ++p_;
        for (;;) {
            while (p_ != end_ && !is(*p_, scanning::STRING_STOP)) ++p_;
            if (p_ == end_ || *p_ == '\0') return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            plain = false;  // a backslash: it takes the next byte, whatever it is
            if (++p_ == end_ || *p_ == '\0') return false;
            ++p_;
        }
    }

    // Past a ''...'' literal at p_: a lone ' is text; ''' ''$ and ''\x are
    // escapes; any other '' ends it.
    bool indented_string_end() {
        if (end_ - p_ < 2 || p_[1] != '\'') return false;
        p_ += 2;
        for (;;) {
            const void* quote = std::memchr(p_, '\'', static_cast<std::size_t>(end_ - p_));
            if (quote == nullptr) return false;
            const char* q = static_cast<const char*>(quote);
            if (std::memchr(p_, '\0', static_cast<std::size_t>(q - p_)) != nullptr) return false;
            p_ = q + 1;
            if (p_ == end_) return false;
            if (*p_ != '\'') {
                if (*p_ == '\0') return false;
                ++p_;  // ' and any other character
                continue;
            }
            ++p_;
            if (p_ != end_ && (*p_ == '\'' || *p_ == '$')) {
                ++p_;
                continue;
            }
            if (p_ != end_ && *p_ == '\\') {
                if (++p_ == end_ || *p_ == '\0') return false;
                ++p_;
                continue;
            }
            return true;
        }
    }

    // Digits at p_, past them.
    std::size_t digits() noexcept {
        const char* start = p_;
        while (p_ != end_ && is(*p_, scanning::DIGIT)) ++p_;
        return static_cast<std::size_t>(p_ - start);
    }

    // Past [eE][+-]?[0-9]+ when all of it is there.
    void exponent() noexcept {
        if (p_ == end_ || (*p_ != 'e' && *p_ != 'E')) return;
        const char* save = p_++;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (digits() == 0) p_ = save;
    }

    // The unsigned part of a number at p_, longest match as the lexer takes it;
    // false when none starts here. `is_float` tells which it was.
    bool unsigned_number(bool& is_float) noexcept {
        if (p_ == end_) return false;
        if (*p_ == '.') {
            if (p_ + 1 == end_ || !is(p_[1], scanning::DIGIT)) return false;
            ++p_;
            digits();
            exponent();
            is_float = true;
            return true;
        }
        const char* start = p_;
        const std::size_t n = digits();
        if (n == 0) return false;
        const char* after = p_;
        is_float = false;
        if (p_ != end_ && *p_ == '.') {
            if (*start != '0') {  // [1-9][0-9]*\.[0-9]*
                ++p_;
                digits();
                is_float = true;
            } else if (n == 1 && p_ + 1 != end_ && is(p_[1], scanning::DIGIT)) {  // 0\.[0-9]+
                ++p_;
                digits();
                is_float = true;
            }
        }
        if (is_float) {
            exponent();
        } else {
            exponent();  // [0-9]+[eE][+-]?[0-9]+
            is_float = p_ != after;
        }
        return true;
    }

    bool number(Value& v) {
        const char* start = p_;
        bool is_float = false;
        if (*p_ == '(') {
            ++p_;
            skip_blanks();
            if (p_ != end_ && *p_ == '-') {
                ++p_;
                skip_blanks();
            }
            if (!unsigned_number(is_float)) return false;
            skip_blanks();
            if (p_ == end_ || *p_ != ')') return false;
            ++p_;
        } else {
            if (*p_ == '-') ++p_;
            if (!unsigned_number(is_float)) return false;
        }
        const std::string_view literal(start, static_cast<std::size_t>(p_ - start));
        const std::uint32_t at = static_cast<std::uint32_t>(start - begin_);
        build([&] { v = is_float ? b_.floating(literal, at) : b_.integer(literal, at); });
        return true;
    }

    // Indentation is most of a formatted document's bytes: runs of spaces go
    // sixteen or eight at a time, and a line feed before one is taken first.
    [[gnu::always_inline]] void skip_blanks() noexcept {
        const char* p = p_;
        for (;;) {
            if (p != end_ && *p == '\n') ++p;
            p = past_spaces(p);
            if (p == end_ || !is(*p, scanning::BLANK)) break;
            ++p;
        }
        p_ = p;
    }

    // The first byte from `p` on that is not a space, or the end.
    [[gnu::always_inline]] const char* past_spaces(const char* p) const noexcept {
        constexpr std::uint64_t SPACES = 0x2020202020202020ull;
#if defined(__SSE2__)
        const __m128i spaces = _mm_set1_epi8(' ');
        while (end_ - p >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, spaces))) & 0xFFFFu;
            if (others != 0) return p + std::countr_zero(others);
            p += 16;
        }
#endif
        while (end_ - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            w ^= SPACES;
            if (w != 0) {
                if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(w) / 8;
                return p + std::countl_zero(w) / 8;
            }
            p += 8;
        }
        while (p != end_ && *p == ' ') ++p;
        return p;
    }

    // Blanks and comments; false at a stray '/', an unclosed comment or a NUL
    // in one. Blanks alone, between nearly any two tokens, take no call.
    [[gnu::always_inline]] bool skip_trivia() noexcept {
        skip_blanks();
        if (p_ == end_ || (*p_ != '#' && *p_ != '/')) [[likely]] return true;
        return skip_comments();
    }

    // Comments from p_ on, and the blanks after each.
    [[gnu::noinline]] bool skip_comments() noexcept {
        for (;;) {
            if (p_ == end_) return true;
            if (*p_ == '#') {
                const std::size_t left = static_cast<std::size_t>(end_ - p_);
                const void* nl = std::memchr(p_, '\n', left);
                const char* stop = nl != nullptr ? static_cast<const char*>(nl) : end_;
                if (std::memchr(p_, '\0', static_cast<std::size_t>(stop - p_)) != nullptr) return false;
                p_ = stop;
            } else if (*p_ == '/') {
                if (end_ - p_ < 2 || p_[1] != '*') return false;
                const std::string_view rest(p_ + 2, static_cast<std::size_t>(end_ - p_ - 2));
                const std::size_t close = rest.find("*/");
                if (close == std::string_view::npos) return false;
                if (rest.substr(0, close).find('\0') != std::string_view::npos) return false;
                p_ += 2 + close + 2;
            } else {
                return true;
            }
            skip_blanks();
        }
    }

    B& b_;
    const char* begin_;
    const char* p_;
    const char* end_;
    NestingStack<Frame> stack_;
    // Path components of the bindings being read, innermost last.
    std::vector<typename B::Key> keys_;
    // The first error, and the containers opened after it (true: a set).
    std::exception_ptr error_;
    std::vector<bool> skipped_;
};

// Reads `text` with `builder`; false when the text is refused.
template <NixBuilder B>
bool scan_document(B& builder, std::string_view text, std::optional<typename B::Value>& out) {
    return Scanner<B>(builder, text).read(out);
}

}  // namespace Velm::Nix
