// What the Nix harnesses share: the errors the Nix readers document.
#pragma once

#include <exception>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

#include "fuzz_support.hpp"
#include "velm/nesting.hpp"
#include "velm/nix/literals.hpp"

namespace fuzz {

inline bool documented_nix_error(const std::exception& e) {
    const std::string_view message = e.what();
    if (dynamic_cast<const Velm::NestingError*>(&e) != nullptr) return true;
    if (typeid(e) == typeid(std::runtime_error)) {
        return starts_with(message, Velm::Nix::SYNTAX_ERROR) ||
               starts_with(message, "nix reader: cannot merge scalar into attrset at key '");
    }
    if (typeid(e) == typeid(std::overflow_error)) {
        return starts_with(message, "nix reader: integer literal out of range: ");
    }
    if (typeid(e) == typeid(std::out_of_range)) {
        return starts_with(message, "nix reader: float literal out of range: ");
    }
    return false;
}

}  // namespace fuzz
