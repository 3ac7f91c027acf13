// Any text: the direct reader and the tree-sitter reader agree. Where the
// direct reader gives a value, the tree-sitter reader gives the same tree;
// where it refuses the text, the tree-sitter reader fails with one of its
// documented errors (the direct reader refuses only what is an error).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "fuzz_support.hpp"
#include "velm/nesting.hpp"
#include "velm/nix/reader.hpp"
#include "velm/nix/value.hpp"

namespace {

using Velm::Nix::NixValue;
using Velm::Nix::Reader;

constexpr std::size_t ARENA_BLOCK_SIZE = 4096;

bool documented(const std::exception& e) {
    const std::string_view message = e.what();
    if (dynamic_cast<const Velm::NestingError*>(&e) != nullptr) return true;
    if (typeid(e) == typeid(std::runtime_error)) {
        return fuzz::starts_with(message, Velm::Nix::SYNTAX_ERROR) ||
               fuzz::starts_with(message, "nix reader: cannot merge scalar into attrset at key '");
    }
    if (typeid(e) == typeid(std::overflow_error)) {
        return fuzz::starts_with(message, "nix reader: integer literal out of range: ");
    }
    if (typeid(e) == typeid(std::out_of_range)) {
        return fuzz::starts_with(message, "nix reader: float literal out of range: ");
    }
    return false;
}

Reader& tree_reader() {
    static Reader reader(ARENA_BLOCK_SIZE);
    return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Velm::Nix::Arena arena(ARENA_BLOCK_SIZE);
    const std::optional<NixValue> direct = Velm::Nix::read_direct(arena, text);

    NixValue tree;
    try {
        tree = tree_reader().parse(text);
    } catch (const std::exception& e) {
        if (!documented(e)) fuzz::undocumented(e);
        if (direct) fuzz::fail("the direct reader read a text the tree-sitter reader refuses", e.what());
        return 0;
    }
    if (!direct) fuzz::fail("the direct reader refused a text the tree-sitter reader reads");
    if (!fuzz::same_tree(*direct, tree)) fuzz::fail("the direct reader read a different value");
    return 0;
}
