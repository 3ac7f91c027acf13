// Errors about a place in a text, which a caller may want as data (an offset)
// as well as in the message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace Velm {

// Where a fault is in a text of lines: the index of its character, and its
// line and column counted from 1 (columns in characters, not bytes).
struct TextPlace {
    std::size_t pos = 0;
    std::size_t lineno = 1;
    std::size_t colno = 1;
};

// The bytes of the character at p[0] (n > 0 bytes left), as strict UTF-8
// takes them (no overlong forms, no surrogates, nothing above U+10FFFF).
struct Utf8Char {
    std::size_t size;  // a valid sequence; or the ill-formed part that a decoder
                       // with errors="replace" turns into one U+FFFD (the longest
                       // start of a valid sequence, at least one byte)
    bool valid;
};

inline Utf8Char utf8_char(const unsigned char* p, std::size_t n) noexcept {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {1, true};
    std::size_t size = 0;
    unsigned char lo = 0x80;  // the second byte's range
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        size = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        size = 3;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        size = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    std::size_t i = 1;
    for (; i < size && i < n; ++i) {
        const unsigned char b = p[i];
        if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    }
    return {i, i == size};
}

// Places index the document as a decoder with errors="replace" gives it.
inline std::size_t utf8_char_size(const unsigned char* p, std::size_t n) noexcept { return utf8_char(p, n).size; }

// The place of byte `offset` of the text [p, p + n), in characters of the
// text as decoded from UTF-8 with errors="replace".
inline TextPlace text_place(const char* p, std::size_t n, std::size_t offset) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    const std::size_t end = offset < n ? offset : n;
    std::size_t chars = 0;
    std::size_t line = 1;
    std::size_t line_start = 0;  // in characters
    for (std::size_t i = 0; i < end; i += utf8_char_size(bytes + i, n - i)) {
        ++chars;
        if (bytes[i] == '\n') {
            ++line;
            line_start = chars;
        }
    }
    return {chars, line, chars - line_start + 1};
}

// " at line L, column C" for a byte offset of `source`: both 1-based, the
// column counted in characters, not bytes.
inline std::string position_text(std::string_view source, std::size_t offset) {
    const TextPlace place = text_place(source.data(), source.size(), offset);
    return " at line " + std::to_string(place.lineno) + ", column " + std::to_string(place.colno);
}

// The place of a fault in a text: its byte offset, and the message without the place.
class TextFault {
public:
    TextFault(std::string fault, std::size_t offset) : fault_(std::move(fault)), offset_(offset) {}
    TextFault(const TextFault&) = default;
    TextFault& operator=(const TextFault&) = default;
    virtual ~TextFault() = default;

    [[nodiscard]] const std::string& fault() const noexcept { return fault_; }
    [[nodiscard]] std::size_t offset() const noexcept { return offset_; }

private:
    std::string fault_;
    std::size_t offset_;
};

// An error of the standard type `Base` whose what() tells the place too.
template <class Base>
class TextError : public Base, public TextFault {
public:
    TextError(const std::string& what, std::string fault, std::size_t offset)
        : Base(what), TextFault(std::move(fault), offset) {}
};

}  // namespace Velm
