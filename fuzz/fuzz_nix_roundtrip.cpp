// A Nix tree built from fuzz input, written with a fuzzed configuration: the
// writer either renders it or refuses it for a reason the tree really has (a
// NaN or infinity, a number Nix reads from no literal, a NUL byte, nesting
// beyond the bound). Rendered text that is
// valid UTF-8 (all text that can reach Python) reads back as the same tree.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "fuzz_support.hpp"
#include "velm/nesting.hpp"
#include "velm/nix/reader.hpp"
#include "velm/nix/value.hpp"
#include "velm/nix/writer.hpp"

namespace {

using Velm::Nix::NixNull;
using Velm::Nix::NixValue;

using Builder = fuzz::TreeBuilder<NixValue, NixNull, Velm::Nix::nix::array, Velm::Nix::nix::attrset>;

Velm::Nix::Reader& reader() {
    static Velm::Nix::Reader instance(4096);
    return instance;
}

// The writer refused the tree: the reason it gives must be one the tree has.
void check_refusal(const std::exception& e, const fuzz::TreeFacts& facts) {
    const std::string_view message = e.what();
    if (dynamic_cast<const Velm::NestingError*>(&e) != nullptr) {
        if (facts.depth > Velm::MAX_NESTING_DEPTH) return;
    } else if (typeid(e) == typeid(std::domain_error) &&
               fuzz::starts_with(message, "nix writer: cannot write the float ")) {
        if (facts.non_finite || facts.subnormal) return;
    } else if (typeid(e) == typeid(std::domain_error) &&
               fuzz::starts_with(message, "nix writer: cannot write the integer -9223372036854775808: ")) {
        if (facts.least_int) return;
    } else if (typeid(e) == typeid(std::invalid_argument) &&
               message == "nix writer: a NUL byte cannot be written in a Nix string") {
        if (facts.nul) return;
    }
    fuzz::undocumented(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const Velm::Nix::WriterConfig config{
        in.ConsumeIntegralInRange<std::size_t>(0, 8), in.ConsumeBool(), in.ConsumeBool(), in.ConsumeBool(),
        in.ConsumeIntegralInRange<std::size_t>(0, 16)};
    Velm::Nix::Arena arena(4096);
    const NixValue tree = Builder(in, arena).build();
    const fuzz::TreeFacts facts = fuzz::facts_of(tree);

    std::string text;
    try {
        text = Velm::Nix::Writer(config).write(tree);
    } catch (const std::exception& e) {
        check_refusal(e, facts);
        return 0;
    }
    if (facts.depth > Velm::MAX_NESTING_DEPTH || facts.non_finite || facts.nul || facts.subnormal || facts.least_int) {
        fuzz::fail("the writer rendered a tree it must refuse", text);
    }
    // Text with invalid UTF-8 never reaches Python (dumps raises UnicodeDecodeError).
    if (!fuzz::is_valid_utf8(text)) {
        if (!facts.invalid_utf8) fuzz::fail("the writer made valid UTF-8 invalid", text);
        return 0;
    }

    NixValue again;
    try {
        again = reader().parse(text);
    } catch (const std::exception& e) {
        fuzz::fail("written text does not read back", std::string(e.what()) + "\n--- text:\n" + text);
    }
    const bool same = fuzz::same_tree(tree, again, config.sort_keys);
    if (!same) fuzz::fail("written text reads back different", text);
    return 0;
}
