// Nix text up to the syntax tree, shared by the tree reader and the Python
// reader: the checked parse, the document's one value, and the decoding of
// literal tokens. String decoders append to any std::basic_string-like buffer.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "velm/cpp_tree_sitter.hpp"
#include "velm/nix/ast_symbols.hpp"
#include "velm/text/float_text.hpp"
#include "velm/text_error.hpp"

namespace Velm::Nix {

inline constexpr std::string_view SYNTAX_ERROR =
    "nix reader: syntax error in input (unsupported construct or malformed source)";

// Generous for any valid text: the densest valid documents we know (two-byte
// comments, runs of one-byte tokens) need about a seventh of either limit,
// while error recovery that copies a growing error node passes the byte limit
// after a few hundred bytes of such input.
constexpr TreeSitter::ParseLimits parse_limits(std::size_t size) noexcept {
    return {size / 4 + 4096, std::uint64_t{2048} * size + (std::uint64_t{4} << 20)};
}

// A place in the source, told only when an error needs it.
struct Where {
    std::string_view source;
    std::uint32_t offset;

    // Throws `fault` told with this place, as an error of the standard type E.
    template <class E>
    [[noreturn]] void fail(const std::string& fault) const {
        throw TextError<E>(fault + position_text(source, offset), fault, offset);
    }
};

[[noreturn]] inline void throw_syntax_error(std::string_view source, std::size_t offset) {
    Where{source, static_cast<std::uint32_t>(offset)}.fail<std::runtime_error>(std::string(SYNTAX_ERROR));
}

// Where the first error or missing node is, in document order. An error
// that opens a set or list and runs to the end of the text is one left
// unclosed: the text ran out where it ends.
inline std::uint32_t first_error_offset(TreeSitter::Node root) {
    TreeSitter::Node node = root;
    for (;;) {
        if (node.isMissing()) return node.getByteRange().start;
        if (node.isError()) {
            const TreeSitter::ChildIterator first(node);
            const bool opens = !(first == std::default_sentinel) &&
                               ((*first).getSymbol() == sym::OPEN_SET || (*first).getSymbol() == sym::OPEN_LIST);
            const TreeSitter::Extent extent = node.getByteRange();
            return opens && extent.end == root.getByteRange().end ? extent.end : extent.start;
        }
        std::optional<TreeSitter::Node> inner;
        for (const TreeSitter::Node child : TreeSitter::Children(node)) {
            if (child.hasError()) {
                inner = child;
                break;
            }
        }
        if (!inner) return node.getByteRange().start;
        node = *inner;
    }
}

// For text the direct reader refused, which has a syntax error: enough to
// parse the valid text before the error in any document of ordinary density
// (under 15 bytes of tree per byte of text), and a bound on what error
// recovery in dense or hostile text may cost. The work counts leave room for
// the valid text's own allocations, which a tree frees as it grows; what the
// parse holds at once stays within about 48 bytes per byte of text.
constexpr TreeSitter::ParseLimits refused_parse_limits(std::size_t size) noexcept {
    return {size / 64 + 4096, std::uint64_t{40} * size + (std::uint64_t{32} << 20),
            std::uint64_t{48} * size + (std::uint64_t{1} << 20)};
}

// The syntax tree of a whole document; throws on any syntax error.
inline TreeSitter::Tree parse_document_tree(const TreeSitter::Parser& parser, std::string_view source,
                                    const TreeSitter::ParseLimits& limits) {
    // The runtime takes a 32-bit length; a silently cut text would read as something else.
    if (source.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("nix reader: input too large (4 GiB or more)");
    }
    auto [tree, abandoned, stopped_at] = parser.parseString(source, limits);
    if (abandoned) {
        constexpr std::string_view ABANDONED =
            "; the input was abandoned: recovering from its errors took more work than its size allows";
        throw TextError<std::runtime_error>(std::string(SYNTAX_ERROR) + position_text(source, stopped_at) +
                                                std::string(ABANDONED),
                                            std::string(SYNTAX_ERROR) + std::string(ABANDONED), stopped_at);
    }
    if (tree.hasError()) {
        throw_syntax_error(source, tree.isNull() ? 0 : first_error_offset(tree.getRootNode()));
    }
    return std::move(tree);
}

// The document's value, none for a text of only blanks and comments. The
// grammar takes any number of top-level values; a document has one.
inline std::optional<TreeSitter::Node> document_value(const TreeSitter::Tree& tree, std::string_view source) {
    std::optional<TreeSitter::Node> value;
    for (const TreeSitter::Node child : TreeSitter::Children(tree.getRootNode())) {
        if (!child.isNamed() || child.getSymbol() == sym::COMMENT) continue;
        if (value) throw_syntax_error(source, child.getByteRange().start);
        value = child;
    }
    return value;
}

[[noreturn]] inline void throw_merge_error(std::string_view key, const Where& where) {
    where.fail<std::runtime_error>("nix reader: cannot merge scalar into attrset at key '" + std::string(key) + "'");
}

namespace literal {

constexpr char escaped_char(char c) noexcept {
    switch (c) {
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return c;
    }
}

// The bytes between the quotes of a "..." literal.
template <class Out>
void append_unescaped(std::string_view s, Out& out) {
    std::size_t backslash = s.find('\\');
    if (backslash == std::string_view::npos) {
        out.append(s.data(), s.size());
        return;
    }
    out.reserve(out.size() + s.size());
    std::size_t done = 0;
    // Plain runs are copied whole; only escapes are handled byte by byte.
    while (backslash != std::string_view::npos && backslash + 1 < s.size()) {
        out.append(s.data() + done, backslash - done);
        out.push_back(escaped_char(s[backslash + 1]));
        done = backslash + 2;
        backslash = s.find('\\', done);
    }
    out.append(s.data() + done, s.size() - done);  // a trailing lone backslash stays
}

// Length of the ''-escape starting at s[i] (''' ''$ or ''\x), 0 for none.
constexpr std::size_t escape_length(std::string_view s, std::size_t i) noexcept {
    if (s.size() - i < 3 || s[i] != '\'' || s[i + 1] != '\'') return 0;
    const char next = s[i + 2];
    if (next == '\'' || next == '$') return 3;
    if (next == '\\' && s.size() - i >= 4) return 4;
    return 0;
}

// The bytes between the delimiters of a ''...'' literal, read as Nix does:
// a first line of only spaces is dropped, the smallest indentation of the
// lines with content is removed from every line, a last line of only spaces
// is dropped, and ''' ''$ ''\x are escapes. An escape counts as content
// when the indentation is measured.
template <class Out>
void append_unindented(std::string_view s, Out& out) {
    const std::size_t first_nl = s.find('\n');
    if (first_nl != std::string_view::npos && s.find_first_not_of(' ') == first_nl) {
        s.remove_prefix(first_nl + 1);
    }

    std::size_t min_indent = std::numeric_limits<std::size_t>::max();
    bool at_line_start = true;
    std::size_t cur_indent = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t escape = escape_length(s, i);
        if (escape != 0) {
            if (at_line_start) {
                at_line_start = false;
                if (cur_indent < min_indent) min_indent = cur_indent;
            }
            i += escape;
            continue;
        }
        const char c = s[i++];
        if (at_line_start) {
            if (c == ' ') {
                ++cur_indent;
            } else if (c == '\n') {
                cur_indent = 0;  // a blank line does not count
            } else {
                at_line_start = false;
                if (cur_indent < min_indent) min_indent = cur_indent;
            }
        } else if (c == '\n') {
            at_line_start = true;
            cur_indent = 0;
        }
    }

    const std::size_t begin = out.size();
    out.reserve(begin + s.size());
    at_line_start = true;
    std::size_t dropped = 0;
    std::size_t tail_start = begin;  // where the text after the last escape begins in `out`
    const auto put = [&](char c) {
        if (at_line_start) {
            if (c == ' ') {
                if (dropped++ >= min_indent) out.push_back(c);
            } else if (c == '\n') {
                dropped = 0;
                out.push_back(c);
            } else {
                at_line_start = false;
                dropped = 0;
                out.push_back(c);
            }
        } else {
            out.push_back(c);
            if (c == '\n') at_line_start = true;
        }
    };
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t escape = escape_length(s, i);
        if (escape == 0) {
            put(s[i++]);
            continue;
        }
        if (escape == 3 && s[i + 2] == '\'') {
            put('\'');
            put('\'');
        } else if (escape == 3) {
            put('$');
        } else {
            put(escaped_char(s[i + 3]));
        }
        i += escape;
        tail_start = out.size();
    }
    const std::size_t last_nl = out.rfind('\n');
    if (last_nl != Out::npos && last_nl >= tail_start &&
        out.find_first_not_of(' ', last_nl + 1) == Out::npos) {
        out.resize(last_nl + 1);
    }
}

// Either string form, from its full source text with delimiters; also a
// quoted attribute name.
template <class Out>
void append_string(std::string_view text, Out& out) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        append_unescaped(text.substr(1, text.size() - 2), out);
    } else if (text.size() >= 4 && text.starts_with("''") && text.ends_with("''")) {
        append_unindented(text.substr(2, text.size() - 4), out);
    } else {
        out.append(text.data(), text.size());
    }
}

// A number literal without its parentheses and the blanks inside them:
// `(- 2.5)` reads as `-2.5`. `buffer` holds the text when it must be joined.
inline std::string_view number_text(std::string_view text, std::string& buffer) {
    if (text.empty() || text.front() != '(') return text;
    constexpr std::string_view BLANKS = " \t\r\n\f\v";
    text = text.substr(1, text.size() - 2);
    text.remove_prefix(std::min(text.find_first_not_of(BLANKS), text.size()));
    text.remove_suffix(text.size() - (text.find_last_not_of(BLANKS) + 1));
    if (text.empty() || text.front() != '-') return text;
    const std::size_t digits = text.find_first_not_of(BLANKS, 1);
    if (digits == 1) return text;
    buffer.assign(1, '-').append(text.substr(digits));
    return buffer;
}

inline std::int64_t integer(std::string_view literal, const Where& where) {
    std::string buffer;
    const std::string_view text = number_text(literal, buffer);
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        where.fail<std::overflow_error>("nix reader: integer literal out of range: " + std::string(literal));
    }
    return ec == std::errc() ? value : 0;
}

// Locale-independent; unlike strtod it takes subnormal literals as they are,
// so every finite double the writer emits reads back.
inline double floating(std::string_view literal, const Where& where) {
    std::string buffer;
    const std::string_view text = number_text(literal, buffer);
    double value = 0.0;
    const auto [ptr, ec] = Text::read_double(text.data(), text.data() + text.size(), value);
    (void)ptr;
    if (ec == std::errc::invalid_argument) throw std::invalid_argument("stod");
    if (ec == std::errc::result_out_of_range) {
        where.fail<std::out_of_range>("nix reader: float literal out of range: " + std::string(literal));
    }
    return value;
}

}  // namespace literal

}  // namespace Velm::Nix
