// A TOML tree built from fuzz input renders without crashing, or is refused
// for nesting beyond the bound and for nothing else. The text has no raw
// control bytes but the line feeds of the layout, is valid UTF-8 exactly when
// every string and key is, and every float is written with the shortest
// digits that read back as the same double. (A TOML parser checks the text
// itself in the Python-level fuzz run, fuzz/atheris.)
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "fuzz_support.hpp"
#include "velm/nesting.hpp"
#include "velm/text/float_text.hpp"
#include "velm/toml/value.hpp"
#include "velm/toml/writer.hpp"

namespace {

using Velm::Toml::TomlNone;
using Velm::Toml::TomlValue;

using Builder = fuzz::TreeBuilder<TomlValue, TomlNone, Velm::Toml::toml::array, Velm::Toml::toml::table>;

// Counts mantissa digits from the first nonzero one to the last, so that texts of different layout
// compare: "1500.0" counts 5 digits less 3 trailing zeros, and "1.5e+03" also gives 2. Any zero
// gives 0.
std::size_t significant_digits(std::string_view text) {
    std::size_t n = 0;
    bool leading = true;
    std::size_t trailing_zeros = 0;
    for (const char c : text) {
        if (c == 'e' || c == 'E') break;
        if (c < '0' || c > '9') continue;
        if (leading && c == '0') continue;
        leading = false;
        ++n;
        // A later nonzero digit resets the run, so the inner zero of "105" still counts.
        trailing_zeros = c == '0' ? trailing_zeros + 1 : 0;
    }
    return n - trailing_zeros;
}

void check_float(double v) {
    // The 8 spare bytes keep a slightly overlong text inside the array, where the length check can
    // report it.
    char text[Velm::Text::FLOAT_TEXT_MAX + 8];
    const char* end = Velm::Text::format_double(text, v);
    if (end - text > static_cast<std::ptrdiff_t>(Velm::Text::FLOAT_TEXT_MAX)) fuzz::fail("float text too long");
    const std::string_view written(text, static_cast<std::size_t>(end - text));
    // An infinity minus itself is NaN, which differs from 0.0, so the second test catches
    // infinities and the first NaN. A negative NaN must be written "-nan".
    if (v != v || v - v != 0.0) {
        const std::string expected = std::string(std::signbit(v) ? "-" : "") + (v != v ? "nan" : "inf");
        if (written != expected) fuzz::fail("non-finite float written wrong", written);
        return;
    }
    double back = 0.0;
    const auto [ptr, ec] = std::from_chars(written.data(), written.data() + written.size(), back);
    // The whole text must parse, and comparing bits makes -0.0 keep its sign, which == would not
    // notice.
    if (ec != std::errc() || ptr != written.data() + written.size() || !fuzz::same_bits(back, v)) {
        fuzz::fail("float text does not read back", written);
    }
    // TOML reads a bare "1" as an integer, so a point or an exponent is required.
    if (written.find_first_of(".e") == std::string_view::npos) fuzz::fail("float written like an integer", written);
    char shortest[64];
    // Without a precision, to_chars gives the fewest digits that read back exactly. Only digit
    // counts are compared, as the writer may lay out the number differently.
    const auto res = std::to_chars(shortest, shortest + sizeof shortest, v, std::chars_format::scientific);
    if (significant_digits(written) != significant_digits(std::string_view(shortest, res.ptr))) {
        fuzz::fail("float not written with the shortest digits", written);
    }
}

// Recurses through arrays and table values; other alternatives match no branch and are skipped.
void check_floats(const TomlValue& v) {
    std::visit(
        [](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, double>) {
                check_float(x);
            } else if constexpr (std::is_same_v<T, Velm::Toml::toml::array>) {
                for (const TomlValue& item : x) check_floats(item);
            } else if constexpr (std::is_same_v<T, Velm::Toml::toml::table>) {
                for (const auto& entry : x) check_floats(entry.second);
            }
        },
        v.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Velm::Toml::Arena arena(4096);
    const TomlValue tree = Builder(in, arena).build();
    const fuzz::TreeFacts facts = fuzz::facts_of(tree);

    Velm::TextBuffer out;
    try {
        Velm::Toml::Writer::render(out, tree);
    } catch (const Velm::NestingError&) {
        // A nesting error is right only if the tree, measured separately by facts_of, is too deep;
        // the check after the try block covers the converse.
        if (facts.depth > Velm::MAX_NESTING_DEPTH) return 0;
        fuzz::fail("nesting error for a tree within the bound");
    } catch (const std::exception& e) {
        fuzz::undocumented(e);
    }
    if (facts.depth > Velm::MAX_NESTING_DEPTH) fuzz::fail("rendered a tree deeper than the bound");

    const std::string_view text = out.view();
    for (const char c : text) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and
        // pass for control bytes. A raw tab is refused too.
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\n') || b == 0x7F) fuzz::fail("raw control byte in the text", text);
    }
    // Equality is the failure here: valid text from a tree with invalid strings, or invalid text
    // from a valid tree.
    if (fuzz::is_valid_utf8(text) == facts.invalid_utf8) fuzz::fail("UTF-8 validity of the text is wrong", text);
    if (Velm::Toml::Writer::dumps(tree) != text) fuzz::fail("dumps and render disagree");
    // Runs last, when the depth is known to be within the bound, which limits the recursion.
    check_floats(tree);
    return 0;
}
