// The TOML writer's buffer, kept from call to call.
#pragma once

#include <cstddef>

#include "velm/growing_output.hpp"

namespace Velm::Toml {

namespace {

// One text buffer kept from call to call: a text about as long as the last
// one needs no growth and no fresh pages. A call made while it is in use (from
// a tzinfo's Python code) takes a buffer of its own. The interpreter lock
// guards it.
class KeptText {
public:
    // Larger buffers are given back when the call ends.
    static constexpr std::size_t MAX_KEPT = std::size_t{8} << 20;

    KeptText() noexcept : text_(in_use() ? &own_ : &kept()) {
        if (text_ == &kept()) in_use() = true;
    }
    KeptText(const KeptText&) = delete;
    KeptText& operator=(const KeptText&) = delete;
    ~KeptText() {
        if (text_ != &kept()) return;
        text_->truncate(0);
        if (text_->capacity() > MAX_KEPT) *text_ = TextBuffer();
        in_use() = false;
    }

    TextBuffer& get() noexcept { return *text_; }

private:
    static TextBuffer& kept() noexcept {
        static TextBuffer text;
        return text;
    }
    static bool& in_use() noexcept {
        static bool flag = false;
        return flag;
    }

    TextBuffer own_;
    TextBuffer* text_;
};

}  // namespace

}  // namespace Velm::Toml
