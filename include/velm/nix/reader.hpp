// Reads Nix data text into a NixValue tree: parses with tree-sitter and the
// Nix grammar, then walks the syntax tree into a TreeBuilder, which the direct
// reader (scan_document) fills too. Nothing is evaluated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "velm/collections/arena.hpp"
#include "velm/cpp_tree_sitter.hpp"
#include "velm/file_io/ops.hpp"
#include "velm/nesting.hpp"
#include "velm/nix/language.hpp"
#include "velm/nix/format.hpp"
#include "velm/nix/literals.hpp"
#include "velm/nix/scanner.hpp"
#include "velm/nix/tree_walk.hpp"
#include "velm/nix/value.hpp"

namespace Velm::Nix {

// The builder of a NixValue tree, every string and container taken from `arena`.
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
    Container open_set() { return NixValue(make_set()); }
    void append(Container& list, Value&& v) { list.as_array().push_back(std::move(v)); }

    // set[path...] = value: missing or null sets on the way are made, a set
    // meeting a set takes its entries one level deep.
    void bind(Container& set, Key* path, std::size_t count, Value&& v, std::uint32_t offset) {
        nix::attrset* parent = &set.as_attrset();
        for (std::size_t i = 0; i + 1 < count; ++i) {
            NixValue& entry = (*parent)[path[i]];
            if (entry.is_null()) entry = NixValue(make_set());
            if (!entry.is_attrset()) {
                throw_merge_error(std::string_view(path[i].data(), path[i].size()), {source_, offset});
            }
            parent = &entry.as_attrset();
        }
        NixValue& slot = (*parent)[path[count - 1]];
        if (slot.is_attrset() && v.is_attrset()) {
            // One level deep: a nested set of the same name is replaced, not merged.
            nix::attrset& into = slot.as_attrset();
            for (auto& [key, entry] : v.as_attrset()) into.insert(key, std::move(entry));
        } else {
            slot = std::move(v);
        }
    }
    Value close_list(Container&& list) noexcept { return std::move(list); }
    Value close_set(Container&& set) noexcept { return std::move(set); }

private:
    nix::attrset make_set() { return nix::attrset(ArenaAlloc<std::pair<const ArenaString, NixValue>>(arena_)); }

    Arena& arena_;
    std::string_view source_;
};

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
    const TreeSitter::Parser& parser() const noexcept { return parser_; }

private:
    NixValue parse_document(std::string_view source) {
        TreeBuilder builder(arena_, source);
        std::optional<NixValue> value =
            TreeWalk<TreeBuilder>::read(builder, parser_, source, parse_limits(source.size()));
        return value ? std::move(*value) : NULL_VALUE;
    }

    TreeSitter::Parser parser_;
    Arena arena_;
};

}  // namespace Velm::Nix
