// Errors about a place in a text, which a caller may want as data (an offset)
// as well as in the message.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace Velm {

// Where a fault is in a text of lines: the index of its character, and its
// line and column counted from 1 (columns in characters, not bytes).
struct TextPlace {
    std::size_t pos = 0;
    std::size_t lineno = 1;
    std::size_t colno = 1;
};

// The place of byte `offset` of the UTF-8 text [p, p + n).
inline TextPlace text_place(const char* p, std::size_t n, std::size_t offset) noexcept {
    std::size_t chars = 0;
    std::size_t line = 1;
    std::size_t line_start = 0;  // in characters
    for (std::size_t i = 0; i < offset && i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte
        ++chars;
        if (c == '\n') {
            ++line;
            line_start = chars;
        }
    }
    return {chars, line, chars - line_start + 1};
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
