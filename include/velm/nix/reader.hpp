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
#include "velm/nix/format.hpp"
#include "velm/nix/literals.hpp"
#include "velm/nix/scanner.hpp"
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
    const ts::Parser& parser() const noexcept { return parser_; }

    // One attribute-path component as a key: a quoted name is unescaped like a
    // string value, a plain identifier is taken as written.
    NixStr make_key(std::string_view text) {
        NixStr out = make_string({});
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
            literal::append_unescaped(text.substr(1, text.size() - 2), out);
        } else {
            out.append(text.data(), text.size());
        }
        return out;
    }

private:
    NixValue parse_document(std::string_view source) {
        const ts::Tree tree = parse_document_tree(parser_, source);
        const std::optional<ts::Node> value = document_value(tree, source);
        return value ? parse_value(*value, source, 0) : NULL_VALUE;
    }

    // `depth` counts the containers around `node`; the root value has depth 0.
    NixValue parse_value(ts::Node node, std::string_view source, std::size_t depth) {
        const std::string_view text = node.getSourceRange(source);
        switch (node.getSymbol()) {
            case sym::STRING: return NixValue(read_string(text));
            case sym::INTEGER: return NixValue(literal::integer(text, {source, node.getByteRange().start}));
            case sym::FLOAT: return NixValue(literal::floating(text, {source, node.getByteRange().start}));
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
        bind(arena_, target, keys.data(), keys.size(), std::move(value), {source, node.getByteRange().start});
    }

public:
    // target[keys...] = value: missing or null sets on the way are made, a set
    // meeting a set takes its entries one level deep.
    static void bind(Arena& arena, nix::attrset& target, NixStr* keys, std::size_t count, NixValue&& value, const Where& binding) {
        nix::attrset& parent = count == 1 ? target : ensure_path(arena, target, keys, count - 1, binding);
        NixValue& slot = parent[keys[count - 1]];
        if (slot.is_attrset() && value.is_attrset()) {
            // One level deep: a nested set of the same name is replaced, not merged.
            nix::attrset& into = slot.as_attrset();
            for (auto& [key, entry] : value.as_attrset()) into.insert(key, std::move(entry));
        } else {
            slot = std::move(value);
        }
    }

private:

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

    static nix::attrset& ensure_path(Arena& arena, nix::attrset& root, const NixStr* keys, std::size_t count, const Where& binding) {
        nix::attrset* current = &root;
        for (std::size_t i = 0; i < count; ++i) {
            NixValue& entry = (*current)[keys[i]];
            if (entry.is_null()) entry = NixValue(nix::attrset(ArenaAlloc<std::pair<const ArenaString, NixValue>>(arena)));
            if (!entry.is_attrset()) {
                throw_merge_error(std::string_view(keys[i].data(), keys[i].size()), binding);
            }
            current = &entry.as_attrset();
        }
        return *current;
    }

    // Either string form, from its full source text with delimiters.
    NixStr read_string(std::string_view text) {
        NixStr out = make_string({});
        literal::append_string(text, out);
        return out;
    }


    NixStr make_string(std::string_view text) { return NixStr(text.data(), text.size(), ArenaAlloc<char>(arena_)); }
    nix::array make_array() { return nix::array(ArenaAlloc<NixValue>(arena_)); }
    nix::attrset make_attrset() {
        return nix::attrset(ArenaAlloc<std::pair<const ArenaString, NixValue>>(arena_));
    }

    ts::Parser parser_;
    Arena arena_;
};

// The direct reader's builder of a NixValue tree, every string and container
// taken from `arena`.
class TreeBuilder {
public:
    using Value = NixValue;
    using Key = NixStr;
    using Container = NixValue;

    TreeBuilder(Arena& arena, std::string_view source) noexcept : arena_(arena), source_(source) {}

    Value null() noexcept { return NULL_VALUE; }
    Value boolean(bool b) noexcept { return NixValue(b); }
    Value integer(std::string_view literal, std::uint32_t offset) {
        return NixValue(literal::integer(literal, {source_, offset}));
    }
    Value floating(std::string_view literal, std::uint32_t offset) {
        return NixValue(literal::floating(literal, {source_, offset}));
    }
    Value string(std::string_view text, bool plain) { return NixValue(key(text, plain)); }
    Key key(std::string_view text, bool plain) {
        NixStr out{ArenaAlloc<char>(arena_)};
        if (plain) {
            out.append(text.data(), text.size());
        } else {
            literal::append_string(text, out);
        }
        return out;
    }
    Container open_list() { return NixValue(nix::array(ArenaAlloc<NixValue>(arena_))); }
    Container open_set() { return NixValue(nix::attrset(ArenaAlloc<std::pair<const ArenaString, NixValue>>(arena_))); }
    void append(Container& list, Value&& v) { list.as_array().push_back(std::move(v)); }
    void bind(Container& set, Key* path, std::size_t count, Value&& v, std::uint32_t offset) {
        Reader::bind(arena_, set.as_attrset(), path, count, std::move(v), {source_, offset});
    }
    Value close_list(Container&& list) noexcept { return std::move(list); }
    Value close_set(Container&& set) noexcept { return std::move(set); }

private:
    Arena& arena_;
    std::string_view source_;
};

// The document's value read without a syntax tree, strings and containers in
// `arena`; none when the direct reader refuses the text (the tree reader
// tells why). Errors of the text are refusals too, never thrown.
inline std::optional<NixValue> read_direct(Arena& arena, std::string_view source) {
    TreeBuilder builder(arena, source);
    std::optional<NixValue> value;
    try {
        if (!scan_document(builder, source, value)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return value ? std::move(value) : std::optional<NixValue>(NULL_VALUE);
}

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
