// Any text: the Nix reader returns a tree or fails with one of its documented
// errors. A tree it returns is one the writer can render (no error of the
// writer's own applies to it) unless it holds a number Nix reads from no literal,
// which the writer refuses; the rendered text reads back as the same tree.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "fuzz_nix_support.hpp"
#include "fuzz_support.hpp"
#include "velm/nesting.hpp"
#include "velm/nix/reader.hpp"
#include "velm/nix/value.hpp"
#include "velm/nix/writer.hpp"

namespace {

using Velm::Nix::NixValue;
using Velm::Nix::Reader;

constexpr std::size_t ARENA_BLOCK_SIZE = 4096;

void check_documented(const std::exception& e) {
    if (!fuzz::documented_nix_error(e)) fuzz::undocumented(e);
}

// Two readers: the first one's tree must stay alive while the second parses.
Reader& first_reader() {
    static Reader reader(ARENA_BLOCK_SIZE);
    return reader;
}

Reader& second_reader() {
    static Reader reader(ARENA_BLOCK_SIZE);
    return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    NixValue value;
    try {
        value = first_reader().parse(text);
    } catch (const std::exception& e) {
        check_documented(e);
        return 0;
    }

    const fuzz::TreeFacts facts = fuzz::facts_of(value);
    if (facts.depth > Velm::MAX_NESTING_DEPTH) fuzz::fail("the reader returned a tree deeper than the bound");
    if (facts.non_finite) fuzz::fail("the reader returned a non-finite float");
    if (facts.nul) fuzz::fail("the reader returned a NUL byte");

    const Velm::Nix::Writer writer(Velm::Nix::WriterConfig{2, false, true, true, 8});
    std::string written;
    try {
        written = writer.write(value);
    } catch (const std::domain_error& e) {
        // The reader takes -2**63 and subnormal floats, which Nix reads from no literal.
        if (facts.least_int || facts.subnormal) return 0;
        fuzz::fail("the writer refused a tree the reader returned", e.what());
    } catch (const std::exception& e) {
        fuzz::fail("the writer refused a tree the reader returned", e.what());
    }
    if (facts.least_int || facts.subnormal) fuzz::fail("the writer wrote a number Nix reads from no literal", written);
    NixValue again;
    try {
        again = second_reader().parse(written);
    } catch (const std::exception& e) {
        fuzz::fail("written text does not read back", std::string(e.what()) + "\n--- text:\n" + written);
    }
    if (!fuzz::same_tree(value, again)) fuzz::fail("written text reads back different", written);
    return 0;
}
