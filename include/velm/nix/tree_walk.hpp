// Reads a document through its syntax tree into any Builder of the direct
// reader (scanner.hpp): the same values, made by the same builder calls, for
// text the direct reader refuses and for the C++ Reader. One cursor walks the
// tree; nothing is evaluated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "velm/cpp_tree_sitter.hpp"
#include "velm/nesting.hpp"
#include "velm/nix/ast_symbols.hpp"
#include "velm/nix/format.hpp"
#include "velm/nix/literals.hpp"
#include "velm/nix/scanner.hpp"

namespace Velm::Nix {

template <NixBuilder Builder>
class TreeWalk {
public:
    using Value = typename Builder::Value;
    using Key = typename Builder::Key;
    using Container = typename Builder::Container;

    // The document's value, none for a text of only blanks and comments. Throws
    // the text's syntax error, or the first error of its values.
    static std::optional<Value> read(Builder& builder, const TreeSitter::Parser& parser, std::string_view source,
                                     const TreeSitter::ParseLimits& limits) {
        const TreeSitter::Tree tree = parse_document_tree(parser, source, limits);
        const std::optional<TreeSitter::Node> node = document_value(tree, source);
        if (!node) return std::nullopt;
        TreeWalk walk(builder, source, *node);
        TreeSitter::Cursor cursor(*node);
        return walk.value(cursor, 0);
    }

private:
    TreeWalk(Builder& builder, std::string_view source, TreeSitter::Node any) noexcept
        : b_(builder), source_(source), path_field_(any.getFieldId("path")), value_field_(any.getFieldId("value")) {}

    std::string_view text_of(TreeSitter::Node node) const noexcept { return node.getSourceRange(source_); }

    // The nesting bound, passed by the container or binding at byte `offset`.
    void check_depth(std::size_t depth, std::size_t offset) const {
        if (depth > MAX_NESTING_DEPTH) [[unlikely]] throw TextNestingError(source_, offset);
    }

    // `depth` counts the containers around the cursor's node; the root value has depth 0.
    Value value(TreeSitter::Cursor& cursor, std::size_t depth) {
        const TreeSitter::Node node = cursor.getCurrentNode();
        switch (node.getSymbol()) {
            case sym::LIST: return list(cursor, depth + 1);
            case sym::ATTRSET: return set(cursor, depth + 1);
            default: return scalar(node);
        }
    }

    // Out of line: the containers' frames are paid once per nesting level.
    [[gnu::noinline]] Value scalar(TreeSitter::Node node) {
        const std::string_view text = text_of(node);
        const auto offset = static_cast<std::uint32_t>(node.getByteRange().start);
        switch (node.getSymbol()) {
            case sym::STRING: return b_.string(text, false);
            case sym::INTEGER: return b_.integer(text, offset);
            case sym::FLOAT: return b_.floating(text, offset);
            case sym::BOOLEAN: return b_.boolean(text == nix::True);
            default: return b_.null();  // identifiers and selects are never evaluated
        }
    }

    [[gnu::noinline]] Value list(TreeSitter::Cursor& cursor, std::size_t depth) {
        check_depth(depth, cursor.getCurrentNode().getByteRange().start);
        Container list = b_.open_list();
        if (cursor.gotoFirstChild()) {
            do {
                const TreeSitter::Node child = cursor.getCurrentNode();
                if (child.isNamed() && child.getSymbol() != sym::COMMENT) b_.append(list, value(cursor, depth));
            } while (cursor.gotoNextSibling());
            cursor.gotoParent();
        }
        return b_.close_list(std::move(list));
    }

    [[gnu::noinline]] Value set(TreeSitter::Cursor& cursor, std::size_t depth) {
        check_depth(depth, cursor.getCurrentNode().getByteRange().start);
        Container set = b_.open_set();
        if (cursor.gotoFirstChild()) {
            do {
                if (cursor.getCurrentNode().getSymbol() == sym::BINDING) binding(cursor, set, depth);
            } while (cursor.gotoNextSibling());
            cursor.gotoParent();
        }
        return b_.close_set(std::move(set));
    }

    // `depth` is the depth of the set's own values. The value is read before
    // the path is bound, and a path through anything but a set (or null) fails.
    [[gnu::noinline]] void binding(TreeSitter::Cursor& cursor, Container& set, std::size_t depth) {
        const auto offset = static_cast<std::uint32_t>(cursor.getCurrentNode().getByteRange().start);
        const std::size_t first_key = path_.size();
        std::optional<Value> v;
        if (cursor.gotoFirstChild()) {
            do {
                const TSFieldId field = cursor.getCurrentFieldId();
                if (field == path_field_) {
                    read_path(cursor);
                } else if (field == value_field_ && path_.size() > first_key) {
                    // Each extra path component nests the value one set deeper
                    // without brackets in the text; uncounted, a long path builds
                    // a value too deep to walk or even destroy.
                    const std::size_t value_depth = depth + (path_.size() - first_key) - 1;
                    check_depth(value_depth, offset);
                    v.emplace(value(cursor, value_depth));
                }
            } while (cursor.gotoNextSibling());
            cursor.gotoParent();
        }
        if (v) b_.bind(set, path_.data() + first_key, path_.size() - first_key, std::move(*v), offset);
        path_.erase(path_.begin() + static_cast<std::ptrdiff_t>(first_key), path_.end());
    }

    void read_path(TreeSitter::Cursor& cursor) {
        if (!cursor.gotoFirstChild()) return;
        do {
            const TreeSitter::Node part = cursor.getCurrentNode();
            if (!part.isNamed()) continue;
            // Quoted names count too: without them, keys the writer had to quote would be lost.
            const std::uint16_t symbol = part.getSymbol();
            if (symbol == sym::IDENTIFIER) {
                path_.push_back(b_.key(text_of(part), true));
            } else if (symbol == sym::STRING) {
                path_.push_back(b_.key(text_of(part), false));
            }
        } while (cursor.gotoNextSibling());
        cursor.gotoParent();
    }

    Builder& b_;
    std::string_view source_;
    TSFieldId path_field_;
    TSFieldId value_field_;
    std::vector<Key> path_;  // path components of the bindings being read, innermost last
};

}  // namespace Velm::Nix
