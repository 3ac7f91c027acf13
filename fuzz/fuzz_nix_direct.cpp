// Any text: the direct reader and the tree-sitter reader agree. Where the
// direct reader gives a value, the tree-sitter reader gives the same tree;
// where it throws, the tree-sitter reader throws the same error; where it
// refuses the text, the tree-sitter reader fails with a syntax error.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "fuzz_nix_support.hpp"
#include "fuzz_support.hpp"
#include "velm/nesting.hpp"
#include "velm/nix/reader.hpp"
#include "velm/nix/value.hpp"

namespace {

using Velm::Nix::NixValue;
using Velm::Nix::Reader;

constexpr std::size_t ARENA_BLOCK_SIZE = 4096;

Reader& tree_reader() {
    static Reader reader(ARENA_BLOCK_SIZE);
    return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Velm::Nix::Arena arena(ARENA_BLOCK_SIZE);
    Velm::Nix::TreeBuilder builder(arena, text);
    std::optional<NixValue> direct;
    bool refused = false;
    std::string direct_error;
    try {
        refused = !Velm::Nix::scan_document(builder, text, direct);
    } catch (const std::exception& e) {
        if (!fuzz::documented_nix_error(e)) fuzz::undocumented(e);
        direct_error = std::string(typeid(e).name()) + ": " + e.what();
    }

    NixValue tree;
    try {
        tree = tree_reader().parse(text);
    } catch (const std::exception& e) {
        if (!fuzz::documented_nix_error(e)) fuzz::undocumented(e);
        const std::string tree_error = std::string(typeid(e).name()) + ": " + e.what();
        if (refused) {
            if (!fuzz::starts_with(e.what(), Velm::Nix::SYNTAX_ERROR)) {
                fuzz::fail("the direct reader refused a text that has no syntax error", tree_error);
            }
        } else if (direct_error != tree_error) {
            fuzz::fail("the direct reader did not fail as the tree-sitter reader does",
                       "direct: " + (direct_error.empty() ? std::string("a value") : direct_error) + "\ntree: " + tree_error);
        }
        return 0;
    }
    if (refused) fuzz::fail("the direct reader refused a text the tree-sitter reader reads");
    if (!direct_error.empty()) fuzz::fail("the direct reader failed on a text the tree-sitter reader reads", direct_error);
    if (!fuzz::same_tree(direct ? *direct : Velm::Nix::NULL_VALUE, tree)) {
        fuzz::fail("the direct reader read a different value");
    }
    return 0;
}
