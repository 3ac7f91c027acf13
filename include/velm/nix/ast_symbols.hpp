// Symbol numbers of the Nix grammar's node kinds that the reader acts on; the
// loader checks each against the name the grammar gives it (language.hpp).
#pragma once

#include <cstdint>

namespace Velm::Nix::sym {

inline constexpr std::uint16_t OPEN_SET = 1;  // "{"
inline constexpr std::uint16_t IDENTIFIER = 6;
inline constexpr std::uint16_t OPEN_LIST = 7;  // "["
inline constexpr std::uint16_t INTEGER = 12;
inline constexpr std::uint16_t FLOAT = 13;
inline constexpr std::uint16_t COMMENT = 17;
inline constexpr std::uint16_t ATTRSET = 19;
inline constexpr std::uint16_t BINDING = 20;
inline constexpr std::uint16_t LIST = 22;
// Both string forms ("..." and ''...''), and a quoted attribute name.
inline constexpr std::uint16_t STRING = 23;
inline constexpr std::uint16_t BOOLEAN = 24;

}  // namespace Velm::Nix::sym
