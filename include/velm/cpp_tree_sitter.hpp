// A thin C++ layer over the tree-sitter runtime: owning handles for parser,
// tree and cursor, a value type for nodes, and a range over a node's children.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

namespace ts {

// Start and end byte offsets of a node.
struct Extent {
    std::uint32_t start;
    std::uint32_t end;
};

// A grammar's language description. Languages are static data of the grammar
// library, so nothing is owned here.
class Language {
public:
    Language() = default;
    explicit Language(const TSLanguage* language) noexcept : language_(language) {}

    [[nodiscard]] const TSLanguage* get() const noexcept { return language_; }
    [[nodiscard]] bool isNull() const noexcept { return language_ == nullptr; }

private:
    const TSLanguage* language_ = nullptr;
};

class Node {
public:
    explicit Node(TSNode node) noexcept : node_(node) {}

    [[nodiscard]] bool isNull() const noexcept { return ts_node_is_null(node_); }
    [[nodiscard]] bool isNamed() const noexcept { return ts_node_is_named(node_); }
    // True when this node or any descendant is an error or a missing node.
    [[nodiscard]] bool hasError() const noexcept { return ts_node_has_error(node_); }
    [[nodiscard]] std::uint16_t getSymbol() const noexcept { return ts_node_symbol(node_); }

    [[nodiscard]] Node getChildByFieldName(std::string_view name) const noexcept {
        return Node(ts_node_child_by_field_name(node_, name.data(), static_cast<std::uint32_t>(name.size())));
    }

    [[nodiscard]] Extent getByteRange() const noexcept { return {ts_node_start_byte(node_), ts_node_end_byte(node_)}; }

    // The node's text in the source it was parsed from, cut at the end of
    // `source` so a mismatched source can never be read past.
    [[nodiscard]] std::string_view getSourceRange(std::string_view source) const noexcept {
        const auto [start, end] = getByteRange();
        if (start >= source.size() || end <= start) {
            return {};
        }
        return source.substr(start, end - start);
    }

    [[nodiscard]] const TSNode& raw() const noexcept { return node_; }

private:
    TSNode node_;
};

class Tree {
public:
    explicit Tree(TSTree* tree) noexcept : tree_(tree) {}

    // The runtime returns no tree when the parser has no usable language; such
    // a tree has a null root and counts as an error rather than crashing.
    [[nodiscard]] Node getRootNode() const noexcept {
        return tree_ ? Node(ts_tree_root_node(tree_.get())) : Node(TSNode{});
    }
    [[nodiscard]] bool hasError() const noexcept { return !tree_ || getRootNode().hasError(); }
    [[nodiscard]] bool isNull() const noexcept { return tree_ == nullptr; }

private:
    struct Deleter {
        void operator()(TSTree* tree) const noexcept { ts_tree_delete(tree); }
    };
    std::unique_ptr<TSTree, Deleter> tree_;
};

class Parser {
public:
    // The result of assigning the language is not checked here: the grammar
    // loader validates a language before handing it out.
    explicit Parser(Language language) : parser_(ts_parser_new()) {
        ts_parser_set_language(parser_.get(), language.get());
    }

    // Whole-text parse with no previous tree. The runtime takes a 32-bit
    // length, so texts must stay below 4 GiB.
    [[nodiscard]] Tree parseString(std::string_view text) const noexcept {
        return Tree(ts_parser_parse_string(parser_.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size())));
    }

private:
    struct Deleter {
        void operator()(TSParser* parser) const noexcept { ts_parser_delete(parser); }
    };
    std::unique_ptr<TSParser, Deleter> parser_;
};

class Cursor {
public:
    explicit Cursor(Node node) noexcept : cursor_(ts_tree_cursor_new(node.raw())) {}

    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    Cursor(Cursor&& other) noexcept : cursor_(other.cursor_), owned_(std::exchange(other.owned_, false)) {}

    Cursor& operator=(Cursor&& other) noexcept {
        if (this != &other) {
            release();
            cursor_ = other.cursor_;
            owned_ = std::exchange(other.owned_, false);
        }
        return *this;
    }

    ~Cursor() { release(); }

    bool gotoFirstChild() noexcept { return ts_tree_cursor_goto_first_child(&cursor_); }
    bool gotoNextSibling() noexcept { return ts_tree_cursor_goto_next_sibling(&cursor_); }
    [[nodiscard]] Node getCurrentNode() const noexcept { return Node(ts_tree_cursor_current_node(&cursor_)); }

private:
    void release() noexcept {
        if (owned_) {
            ts_tree_cursor_delete(&cursor_);
            owned_ = false;
        }
    }

    TSTreeCursor cursor_;
    bool owned_ = true;
};

// Walks the children of a node, named and anonymous, in order.
class ChildIterator {
public:
    using value_type = Node;
    using difference_type = std::ptrdiff_t;

    explicit ChildIterator(Node parent) noexcept : cursor_(parent) { at_end_ = !cursor_.gotoFirstChild(); }

    [[nodiscard]] Node operator*() const noexcept { return cursor_.getCurrentNode(); }

    ChildIterator& operator++() noexcept {
        at_end_ = !cursor_.gotoNextSibling();
        return *this;
    }

    void operator++(int) noexcept { ++*this; }

    friend bool operator==(const ChildIterator& it, std::default_sentinel_t) noexcept { return it.at_end_; }

private:
    Cursor cursor_;
    bool at_end_ = true;
};

class Children {
public:
    explicit Children(Node node) noexcept : node_(node) {}

    [[nodiscard]] ChildIterator begin() const noexcept { return ChildIterator(node_); }
    [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }

private:
    Node node_;
};

}  // namespace ts
