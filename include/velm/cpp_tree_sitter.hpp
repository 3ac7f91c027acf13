// A thin C++ layer over the tree-sitter runtime: owning handles for parser,
// tree and cursor, a value type for nodes, and a range over a node's children.
#pragma once

#include <tree_sitter/api.h>

#if defined(__linux__)
#include <malloc.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

namespace Velm::TreeSitter {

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
    [[nodiscard]] bool isError() const noexcept { return ts_node_is_error(node_); }
    [[nodiscard]] bool isMissing() const noexcept { return ts_node_is_missing(node_); }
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

    [[nodiscard]] TSFieldId getFieldId(std::string_view name) const noexcept {
        return ts_language_field_id_for_name(ts_node_language(node_), name.data(), static_cast<std::uint32_t>(name.size()));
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

// Work limits for one parse. The runtime's error recovery can cost far more
// than the text's size suggests (it copies a growing error node on each
// attempt), so a parse is abandoned once either count passes its limit. Both
// are counts, not clocks: the same text gives the same result on any machine.
struct ParseLimits {
    // The runtime reports progress once every 100 parse operations.
    std::uint64_t max_progress_reports;
    // Bytes the runtime asks the allocator for during the parse, freed or not:
    // the copying in error recovery shows up here.
    std::uint64_t max_allocated_bytes;
    // Bytes the parse holds at once, allocated during it and not yet freed:
    // its peak memory. Counted where the C library tells a block's size
    // (Linux, glibc and musl); elsewhere only the two counts above apply.
    std::uint64_t max_live_bytes = UINT64_MAX;
};

struct ParseResult {
    Tree tree;
    bool abandoned;            // a limit ran out; `tree` is null
    std::uint32_t stopped_at;  // where the parser was when it was abandoned
};

namespace detail {

struct WorkMeter {
    ParseLimits limits;
    std::uint64_t progress_reports = 0;
    std::uint64_t allocated_bytes = 0;
    // Blocks freed during the parse may have been allocated before it (the
    // parser's own stacks), so the balance may go below zero.
    std::int64_t live_bytes = 0;
    std::uint32_t offset = 0;

    [[nodiscard]] bool exhausted() const noexcept {
        return progress_reports > limits.max_progress_reports || allocated_bytes > limits.max_allocated_bytes ||
               (live_bytes > 0 && static_cast<std::uint64_t>(live_bytes) > limits.max_live_bytes);
    }
};

// The meter of the parse running on this thread, if any. Only allocations made
// while it is set are counted, so trees freed later cost nothing.
inline thread_local WorkMeter* t_meter = nullptr;

// The size of an allocated block as the C library keeps it, 0 where it cannot tell.
inline std::int64_t block_size(void* p) noexcept {
#if defined(__linux__)
    return p != nullptr ? static_cast<std::int64_t>(malloc_usable_size(p)) : 0;
#else
    (void)p;
    return 0;
#endif
}
inline void* counting_malloc(std::size_t size) {
    void* p = std::malloc(size);
    if (WorkMeter* meter = t_meter) {
        meter->allocated_bytes += size;
        meter->live_bytes += block_size(p);
    }
    return p;
}
inline void* counting_calloc(std::size_t n, std::size_t size) {
    void* p = std::calloc(n, size);
    if (WorkMeter* meter = t_meter) {
        meter->allocated_bytes += n * size;
        meter->live_bytes += block_size(p);
    }
    return p;
}
inline void* counting_realloc(void* p, std::size_t size) {
    WorkMeter* const meter = t_meter;
    const std::int64_t before = meter != nullptr ? block_size(p) : 0;
    void* q = std::realloc(p, size);
    if (meter != nullptr) {
        meter->allocated_bytes += size;
        if (q != nullptr || size == 0) meter->live_bytes += block_size(q) - before;
    }
    return q;
}
inline void counting_free(void* p) {
    if (WorkMeter* meter = t_meter) meter->live_bytes -= block_size(p);
    std::free(p);
}

// The runtime is linked privately into each module, so its allocator is ours
// to set; it must be in place before the runtime allocates anything.
inline void install_counting_allocator() noexcept {
    static const bool installed = [] {
        ts_set_allocator(counting_malloc, counting_calloc, counting_realloc, counting_free);
        return true;
    }();
    (void)installed;
}

struct StringInput {
    const char* data;
    std::uint32_t size;

    static const char* read(void* payload, std::uint32_t byte, TSPoint, std::uint32_t* bytes_read) noexcept {
        const auto* self = static_cast<const StringInput*>(payload);
        if (byte >= self->size) {
            *bytes_read = 0;
            return "";
        }
        *bytes_read = self->size - byte;
        return self->data + byte;
    }
};

inline bool over_limit(TSParseState* state) noexcept {
    auto* meter = static_cast<WorkMeter*>(state->payload);
    ++meter->progress_reports;
    meter->offset = state->current_byte_offset;
    return meter->exhausted();
}

}  // namespace detail

class Parser {
public:
    // The result of assigning the language is not checked here: the grammar
    // loader validates a language before handing it out.
    explicit Parser(Language language) : parser_((detail::install_counting_allocator(), ts_parser_new())) {
        ts_parser_set_language(parser_.get(), language.get());
    }

    // Whole-text parse with no previous tree. The runtime takes a 32-bit
    // length, so texts must stay below 4 GiB.
    [[nodiscard]] Tree parseString(std::string_view text) const noexcept {
        return Tree(ts_parser_parse_string(parser_.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size())));
    }

    // The same within `limits`.
    [[nodiscard]] ParseResult parseString(std::string_view text, const ParseLimits& limits) const noexcept {
        detail::StringInput source{text.data(), static_cast<std::uint32_t>(text.size())};
        detail::WorkMeter meter{limits};
        detail::WorkMeter* const outer = std::exchange(detail::t_meter, &meter);
        TSTree* tree = ts_parser_parse_with_options(
            parser_.get(), nullptr, TSInput{&source, detail::StringInput::read, TSInputEncodingUTF8, nullptr},
            TSParseOptions{&meter, detail::over_limit});
        detail::t_meter = outer;
        const bool abandoned = tree == nullptr && meter.exhausted();
        // A cancelled parse would otherwise resume on the next call.
        if (tree == nullptr) ts_parser_reset(parser_.get());
        return {Tree(tree), abandoned, meter.offset};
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
    bool gotoParent() noexcept { return ts_tree_cursor_goto_parent(&cursor_); }
    [[nodiscard]] Node getCurrentNode() const noexcept { return Node(ts_tree_cursor_current_node(&cursor_)); }
    [[nodiscard]] TSFieldId getCurrentFieldId() const noexcept { return ts_tree_cursor_current_field_id(&cursor_); }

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

}  // namespace Velm::TreeSitter
