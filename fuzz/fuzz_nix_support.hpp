// What the Nix harnesses share: the errors the Nix readers document.
#pragma once

#include <exception>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

#include "fuzz_support.hpp"
#include "velm/nesting.hpp"
#include "velm/nix/literals.hpp"
#include "velm/text_error.hpp"

namespace fuzz {

inline bool documented_nix_error(const std::exception& e) {
    const std::string_view message = e.what();
    if (dynamic_cast<const Velm::NestingError*>(&e) != nullptr) return true;
    // Errors about the text carry its place as data too (TextError); the place is inside the text.
    if (typeid(e) == typeid(Velm::TextError<std::runtime_error>)) {
        return starts_with(message, Velm::Nix::SYNTAX_ERROR) ||
               starts_with(message, "nix reader: cannot merge scalar into attrset at key '");
    }
    if (typeid(e) == typeid(Velm::TextError<std::overflow_error>)) {
        return starts_with(message, "nix reader: integer literal out of range: ");
    }
    if (typeid(e) == typeid(Velm::TextError<std::out_of_range>)) {
        return starts_with(message, "nix reader: float literal out of range: ");
    }
    return false;
}

}  // namespace fuzz
