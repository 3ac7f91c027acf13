// Reads Nix data text into a NixValue tree: parses with tree-sitter and the
// Nix grammar, then walks the syntax tree. Nothing is evaluated.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "velm/collections/arena.hpp"
#include "velm/cpp_tree_sitter.hpp"
#include "velm/file_io/ops.hpp"
#include "velm/nesting.hpp"
#include "velm/nix/ast_symbols.hpp"
#include "velm/nix/language.hpp"
#include "velm/nix/value.hpp"

namespace Velm::Nix {

class Reader {
public:
    explicit Reader(std::size_t arena_block_size) : parser_(load_nix_language()), arena_(arena_block_size) {}

    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The result lives in this reader's arena until the next parse.
    NixValue parse(std::string_view source) {
        arena_.reset();
        return parse_document(source);
    }

    NixValue parse_file(const pathlib::Path& path) {
        arena_.reset();
        const std::string text = FileIO::read(path);
        return parse_document(text);
    }

    Arena& arena() noexcept { return arena_; }

    // One attribute-path component as a key: a quoted name is unescaped like a
    // string value, a plain identifier is taken as written.
    NixStr make_key(std::string_view text) {
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
            return unescape_string(text.substr(1, text.size() - 2));
        }
        return make_string(text);
    }

private:
    static constexpr std::string_view SYNTAX_ERROR =
        "nix reader: syntax error in input (unsupported construct or malformed source)";
    static constexpr std::string_view ABANDONED =
        "; the input was abandoned: recovering from its errors took more work than its size allows";

public:
    // Generous for any valid text: the densest valid documents we know (two-byte
    // comments, runs of one-byte tokens) need about a seventh of either limit,
    // while error recovery that copies a growing error node passes the byte
    // limit after a few hundred bytes of such input.
    static constexpr ts::ParseLimits parse_limits(std::size_t size) noexcept {
        return {size / 4 + 4096, std::uint64_t{2048} * size + (std::uint64_t{4} << 20)};
    }

private:

    NixValue parse_document(std::string_view source) {
        // The runtime takes a 32-bit length; a silently cut text would read as something else.
        if (source.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("nix reader: input too large (4 GiB or more)");
        }
        const auto [tree, abandoned] = parser_.parseString(source, parse_limits(source.size()));
        if (abandoned) throw std::runtime_error(std::string(SYNTAX_ERROR).append(ABANDONED));
        if (tree.hasError()) throw std::runtime_error(std::string(SYNTAX_ERROR));
        // The grammar takes any number of top-level values; a document has one.
        std::optional<ts::Node> value;
        for (const ts::Node child : ts::Children(tree.getRootNode())) {
            if (!child.isNamed() || child.getSymbol() == sym::COMMENT) continue;
            if (value) throw std::runtime_error(std::string(SYNTAX_ERROR));
            value = child;
        }
        return value ? parse_value(*value, source, 0) : NULL_VALUE;
    }

    // `depth` counts the containers around `node`; the root value has depth 0.
    NixValue parse_value(ts::Node node, std::string_view source, std::size_t depth) {
        const std::string_view text = node.getSourceRange(source);
        switch (node.getSymbol()) {
            case sym::STRING: return NixValue(read_string(text));
            case sym::INTEGER: return NixValue(read_integer(text));
            case sym::FLOAT: return NixValue(read_float(text));
            case sym::BOOLEAN: return NixValue(text == nix::True);
            case sym::LIST: {
                check_depth(depth + 1);
                nix::array list = make_array();
                // Comments count as named children too, so this may be a little more than needed.
                list.reserve(ts_node_named_child_count(node.raw()));
                for (const ts::Node child : ts::Children(node)) {
                    if (child.isNamed() && child.getSymbol() != sym::COMMENT) {
                        list.push_back(parse_value(child, source, depth + 1));
                    }
                }
                return NixValue(std::move(list));
            }
            case sym::ATTRSET: {
                check_depth(depth + 1);
                nix::attrset set = make_attrset();
                for (const ts::Node child : ts::Children(node)) {
                    if (child.isNamed() && child.getSymbol() == sym::BINDING) {
                        parse_binding(child, source, set, depth + 1);
                    }
                }
                return NixValue(std::move(set));
            }
            default: return NULL_VALUE;
        }
    }

    // `depth` is the depth of `target`'s own values.
    void parse_binding(ts::Node node, std::string_view source, nix::attrset& target, std::size_t depth) {
        const ts::Node path = node.getChildByFieldName("path");
        const ts::Node value_node = node.getChildByFieldName("value");
        if (path.isNull() || value_node.isNull()) return;
        NixStrings keys = collect_attr_path(path, source);
        if (keys.empty()) return;

        // Each extra path component nests the value one set deeper without any
        // brackets in the text; uncounted, a long path builds a tree too deep
        // to walk or even destroy.
        const std::size_t value_depth = depth + keys.size() - 1;
        check_depth(value_depth);
        NixValue value = parse_value(value_node, source, value_depth);
        nix::attrset& parent =
            keys.size() == 1 ? target : ensure_path(target, keys.data(), keys.size() - 1);
        NixValue& slot = parent[keys.back()];
        if (slot.is_attrset() && value.is_attrset()) {
            // One level deep: a nested set of the same name is replaced, not merged.
            nix::attrset& into = slot.as_attrset();
            for (auto& [key, entry] : value.as_attrset()) into.insert(key, std::move(entry));
        } else {
            slot = std::move(value);
        }
    }

    NixStrings collect_attr_path(ts::Node path_node, std::string_view source) {
        NixStrings keys;
        for (const ts::Node child : ts::Children(path_node)) {
            if (!child.isNamed()) continue;
            // Quoted names count too: without them, keys the writer had to quote would be lost.
            const std::uint16_t symbol = child.getSymbol();
            if (symbol == sym::IDENTIFIER || symbol == sym::STRING) {
                keys.push_back(make_key(child.getSourceRange(source)));
            }
        }
        return keys;
    }

    nix::attrset& ensure_path(nix::attrset& root, const NixStr* keys, std::size_t count) {
        nix::attrset* current = &root;
        for (std::size_t i = 0; i < count; ++i) {
            NixValue& entry = (*current)[keys[i]];
            if (entry.is_null()) entry = NixValue(make_attrset());
            if (!entry.is_attrset()) {
                throw std::runtime_error("nix reader: cannot merge scalar into attrset at key '" +
                                         std::string(keys[i].data(), keys[i].size()) + "'");
            }
            current = &entry.as_attrset();
        }
        return *current;
    }

    // The bytes between the quotes of a "..." literal.
    NixStr unescape_string(std::string_view s) {
        std::size_t backslash = s.find('\\');
        if (backslash == std::string_view::npos) return make_string(s);
        NixStr out = make_string({});
        out.reserve(s.size());
        std::size_t done = 0;
        // Plain runs are copied whole; only escapes are handled byte by byte.
        while (backslash != std::string_view::npos && backslash + 1 < s.size()) {
            out.append(s.data() + done, backslash - done);
            out.push_back(escaped_char(s[backslash + 1]));
            done = backslash + 2;
            backslash = s.find('\\', done);
        }
        out.append(s.data() + done, s.size() - done);  // a trailing lone backslash stays
        return out;
    }

    // The bytes between the delimiters of a ''...'' literal, read as Nix does:
    // a first line of only spaces is dropped, the smallest indentation of the
    // lines with content is removed from every line, a last line of only spaces
    // is dropped, and ''' ''$ ''\x are escapes. An escape counts as content
    // when the indentation is measured.
    NixStr unindent_string(std::string_view s) {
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

        NixStr out = make_string({});
        out.reserve(s.size());
        at_line_start = true;
        std::size_t dropped = 0;
        std::size_t tail_start = 0;  // where the text after the last escape begins in `out`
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
        if (last_nl != NixStr::npos && last_nl >= tail_start &&
            out.find_first_not_of(' ', last_nl + 1) == NixStr::npos) {
            out.resize(last_nl + 1);
        }
        return out;
    }

    // Length of the ''-escape starting at s[i] (''' ''$ or ''\x), 0 for none.
    static std::size_t escape_length(std::string_view s, std::size_t i) noexcept {
        if (s.size() - i < 3 || s[i] != '\'' || s[i + 1] != '\'') return 0;
        const char next = s[i + 2];
        if (next == '\'' || next == '$') return 3;
        if (next == '\\' && s.size() - i >= 4) return 4;
        return 0;
    }

    static constexpr char escaped_char(char c) noexcept {
        switch (c) {
            case 'n': return '\n';
            case 'r': return '\r';
            case 't': return '\t';
            default: return c;
        }
    }

    // Either string form, from its full source text with delimiters.
    NixStr read_string(std::string_view text) {
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
            return unescape_string(text.substr(1, text.size() - 2));
        }
        if (text.size() >= 4 && text.starts_with("''") && text.ends_with("''")) {
            return unindent_string(text.substr(2, text.size() - 4));
        }
        return make_string(text);
    }

    static std::int64_t read_integer(std::string_view text) {
        std::int64_t value = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        (void)ptr;
        if (ec == std::errc::result_out_of_range) {
            throw std::overflow_error("nix reader: integer literal out of range: " + std::string(text));
        }
        return ec == std::errc() ? value : 0;
    }

    // Locale-independent; unlike strtod it takes subnormal literals as they are,
    // so every finite double the writer emits reads back.
    static double read_float(std::string_view text) {
        double value = 0.0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        (void)ptr;
        if (ec == std::errc::invalid_argument) throw std::invalid_argument("stod");
        if (ec == std::errc::result_out_of_range) throw std::out_of_range("stod");
        return value;
    }

    NixStr make_string(std::string_view text) { return NixStr(text.data(), text.size(), ArenaAlloc<char>(arena_)); }
    nix::array make_array() { return nix::array(ArenaAlloc<NixValue>(arena_)); }
    nix::attrset make_attrset() {
        return nix::attrset(ArenaAlloc<std::pair<const ArenaString, NixValue>>(arena_));
    }

    ts::Parser parser_;
    Arena arena_;
};

// Shares one reader between callers that may nest: while a lease on the
// shared reader is alive (its result still being consumed), a nested lease
// gets a reader of its own, so the tree in use is never reset under its
// consumer. `busy` is the shared reader's in-use flag, owned by the caller.
class ReaderLease {
public:
    ReaderLease(Reader& shared, bool& busy, std::size_t arena_block_size) : shared_(shared), busy_(busy) {
        if (busy_) {
            own_.emplace(arena_block_size);
        } else {
            busy_ = true;
        }
    }

    ~ReaderLease() {
        if (!own_) busy_ = false;
    }

    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;

    Reader& reader() noexcept { return own_ ? *own_ : shared_; }
    bool is_shared() const noexcept { return !own_; }

private:
    Reader& shared_;
    bool& busy_;
    std::optional<Reader> own_;
};

}  // namespace Velm::Nix
