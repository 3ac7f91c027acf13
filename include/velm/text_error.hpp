// Errors about a place in a text, which a caller may want as data (an offset)
// as well as in the message.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace Velm {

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
