// Lays out Nix text from a stream of values, as every Nix writer sends them:
// the walk of Python objects and the tree Writer alike.
//
// The layout of a list or set depends on what follows its opening (a list is
// written on one line only if it is short and holds no container; a set inside
// a list only if it holds no container), so each one starts on one line and
// is re-laid over several lines once something rules one line out. Its
// entries are kept as chunks of the output, which also lets sort_keys order a
// finished set and repeated keys be merged, both by moving chunks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velm/nesting.hpp"
#include "velm/nix/format.hpp"
#include "velm/repeated_keys.hpp"

namespace Velm::Nix {

struct WriterConfig {
    std::size_t indent_spaces = 2;
    bool sort_keys = false;  // keys of every set by code point; otherwise in insertion order
    bool inline_lists = true;
    bool inline_arrays = true;
    std::size_t max_inline_list = 8;
};

// `Out` appends bytes (push_back, append, size, data, view, truncate); one
// with note_text(text) is told of every string and key as it is written.
template <class Out>
class Emitter {
public:
    struct Mark {};

    // `depth` and `in_list` place the first value as if it stood inside that
    // many containers, the innermost a list when `in_list`.
    Emitter(const WriterConfig& cfg, Out& out, std::size_t depth = 0, bool in_list = false)
        : cfg_(cfg), out_(out), base_depth_(depth), in_list_(in_list) {}

    // Throws the first error of the text written, if any; call once the last value is written.
    void finish() const {
        if (!deferred_.empty()) [[unlikely]] raise_deferred();
    }

    void on_none() { scalar(nix::Null); }
    void on_bool(bool v) { scalar(v ? nix::True : nix::False); }

    void on_int(std::int64_t v) {
        const bool paren = before_value(false) && v < 0;
        if (paren) out_.push_back('(');
        Format::append_int(out_, v);
        if (paren) out_.push_back(')');
        after_value();
    }

    void on_float(double v) {
        // Nix has no negative literals: a list element -1.5 reads as a syntax error.
        const bool paren = before_value(false) && std::signbit(v);
        if (paren) out_.push_back('(');
        if (std::isfinite(v)) [[likely]] {
            Format::append_finite_float(out_, v);
        } else {
            defer(Deferred{Format::non_finite_message(v), true});
        }
        if (paren) out_.push_back(')');
        after_value();
    }

    void on_str(std::string_view s) {
        before_value(false);
        escaped(s, false);
        after_value();
    }

    // Written with its value, once the value shows the set's layout.
    void on_key(std::string_view k) {
        key_ = k;
        const std::size_t at = keys_.size();
        keys_.append(k);
        key_at_ = at;
    }

    Mark begin_list(std::size_t n) {
        const bool in_list = before_value(true);
        push(Kind::List, in_list, n);
        out_.append("[ ");
        return {};
    }

    void end_list(Mark, std::size_t) {
        const Frame& f = frames_.back();
        if (f.one_line) {
            out_.push_back(']');  // after "[ " or the last element's space
        } else {
            indent(f.depth);
            out_.push_back(']');
        }
        pop();
        after_value();
    }

    // An empty list or set is one line whatever the layout, and needs no frame.
    void on_empty_list() { empty_container("[ ]"); }
    void on_empty_map() { empty_container("{ }"); }

    Mark begin_map(std::size_t n) {
        const bool in_list = before_value(true);
        push(Kind::Map, in_list, n);
        out_.append("{ ");
        return {};
    }

    void end_map(Mark, std::size_t, bool keys_may_repeat) {
        if (keys_may_repeat) [[unlikely]] merge_repeated_keys();
        if (cfg_.sort_keys) sort_entries();
        const Frame& f = frames_.back();
        if (!f.one_line) indent(f.depth);
        out_.push_back('}');
        pop();
        after_value();
    }

private:
    enum class Kind : std::uint8_t { List, Map };

    struct Frame {
        std::size_t start;        // offset of the '[' or '{'
        std::size_t chunk_base;   // its first entry in chunks_
        std::size_t key_base;     // its first key byte in keys_
        std::size_t depth;
        std::size_t count = 0;    // entries begun
        Kind kind;
        bool one_line;            // still laid out on one line
        bool may_stay_one_line;   // nothing seen so far rules one line out
    };

    // One entry of a set (or of a list on one line): where its text starts in
    // the output, and for a set its key's bytes in keys_.
    struct Chunk {
        std::size_t at;
        std::size_t key_at;
        std::size_t key_size;
        bool container;
    };

    // A writer error is reported only once the walk has succeeded, and then
    // the first in the order of the text, as the tree Writer renders a tree it
    // already converted. A NUL byte cannot occur in the text otherwise, so a
    // NUL followed by an index marks the failed value, and moves with it.
    struct Deferred {
        std::string message;
        bool domain;  // a float that Nix cannot write; otherwise a NUL byte
    };

    void empty_container(std::string_view text) {
        before_value(true);
        out_.append(text);
        after_value();
    }

    void scalar(std::string_view text) {
        before_value(false);
        out_.append(text);
        after_value();
    }

    void escaped(std::string_view s, bool is_key) {
        if constexpr (requires { out_.note_text(s); }) out_.note_text(s);
        const std::size_t at = out_.size();
        if (is_key ? Format::append_key(out_, s) : Format::append_escaped(out_, s)) [[likely]] return;
        out_.truncate(at);
        defer(Deferred{std::string(Format::NUL_IN_STRING), false});
    }

    [[gnu::cold]] void defer(Deferred d) {
        const auto index = static_cast<std::uint32_t>(deferred_.size());
        deferred_.push_back(std::move(d));
        out_.push_back('\0');
        out_.append(reinterpret_cast<const char*>(&index), sizeof index);
    }

    [[gnu::cold]] void raise_deferred() const {
        const auto* at = static_cast<const char*>(std::memchr(out_.data(), '\0', out_.size()));
        if (at == nullptr) return;  // every failed value was replaced by a repeated key
        std::uint32_t index = 0;
        std::memcpy(&index, at + 1, sizeof index);
        const Deferred& d = deferred_[index];
        if (d.domain) throw std::domain_error(d.message);
        throw std::invalid_argument(d.message);
    }

    void indent(std::size_t depth) { out_.append(depth * cfg_.indent_spaces, ' '); }

    void push(Kind kind, bool in_list, std::size_t n) {
        const std::size_t depth = base_depth_ + frames_.size();
        if (frames_.empty()) in_list = in_list_;
        const bool may_stay = kind == Kind::List
                                  ? cfg_.inline_lists && (n == UNKNOWN_LENGTH || n <= cfg_.max_inline_list)
                                  : in_list && cfg_.inline_arrays;
        frames_.push_back(Frame{out_.size(), chunks_.size(), keys_.size(), depth, 0, kind, true, may_stay});
    }

    void pop() {
        const Frame& f = frames_.back();
        chunks_.resize(f.chunk_base);
        keys_.resize(f.key_base);
        frames_.pop_back();
    }

    // Starts the next entry of the innermost container: its layout first, then
    // the indentation and, in a set, the key. True if the value is a list element.
    bool before_value(bool container) {
        if (frames_.empty()) return false;
        Frame& f = frames_.back();
        if (f.one_line) {
            if (container || (f.kind == Kind::List && f.count == cfg_.max_inline_list)) f.may_stay_one_line = false;
            if (!f.may_stay_one_line) spread(f);
        }
        ++f.count;
        if (f.kind == Kind::List) {
            if (f.one_line) chunks_.push_back(Chunk{out_.size(), 0, 0, false});
            else indent(f.depth + 1);
            return true;
        }
        chunks_.push_back(Chunk{out_.size(), key_at_, key_.size(), container});
        if (!f.one_line) indent(f.depth + 1);
        escaped(key_, true);
        out_.append(" = ");
        return false;
    }

    void after_value() {
        if (frames_.empty()) return;
        const Frame& f = frames_.back();
        if (f.kind == Kind::List) {
            out_.push_back(f.one_line ? ' ' : '\n');
        } else {
            out_.append(f.one_line ? std::string_view("; ") : std::string_view(";\n"));
        }
    }

    // Lays a container that was on one line over several: each finished entry
    // ("x " or "k = v; ") on a line of its own.
    [[gnu::noinline]] void spread(Frame& f) {
        f.one_line = false;
        const std::size_t body = f.start + 2;
        const std::string entries(out_.view().substr(body));
        out_.truncate(f.start + 1);
        out_.push_back('\n');
        const std::size_t first = f.chunk_base;
        const std::size_t n = chunks_.size() - first;
        for (std::size_t i = 0; i < n; ++i) {
            Chunk& c = chunks_[first + i];
            const std::size_t from = c.at - body;
            const std::size_t to = i + 1 < n ? chunks_[first + i + 1].at - body : entries.size();
            c.at = out_.size();
            indent(f.depth + 1);
            out_.append(entries.data() + from, to - from - 1);  // without the trailing space
            out_.push_back('\n');
        }
        if (f.kind == Kind::List) chunks_.resize(first);  // a list on several lines keeps none
    }

    std::string_view chunk_key(const Chunk& c) const noexcept { return {keys_.data() + c.key_at, c.key_size}; }

    // The text of entry i of the innermost set, up to the next entry or the end.
    std::string_view chunk_text(std::size_t i) const noexcept {
        const std::size_t end = i + 1 < chunks_.size() ? chunks_[i + 1].at : out_.size();
        return {out_.data() + chunks_[i].at, end - chunks_[i].at};
    }

    // Rewrites the innermost set's entries in the order of `order` (indexes into chunks_).
    void rewrite_entries(const std::vector<std::size_t>& order) {
        const std::size_t first = frames_.back().chunk_base;
        std::string text;
        std::vector<Chunk> placed;
        placed.reserve(order.size());
        const std::size_t base = chunks_[first].at;
        for (const std::size_t i : order) {
            Chunk c = chunks_[i];
            const std::string_view t = chunk_text(i);
            c.at = base + text.size();
            text.append(t);
            placed.push_back(c);
        }
        out_.truncate(base);
        out_.append(text);
        chunks_.resize(first);
        chunks_.insert(chunks_.end(), placed.begin(), placed.end());
    }

    // Byte order of UTF-8 is code point order.
    void sort_entries() {
        const std::size_t first = frames_.back().chunk_base;
        const std::size_t n = chunks_.size() - first;
        if (n < 2) return;
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = first + i;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return chunk_key(chunks_[a]) < chunk_key(chunks_[b]); });
        rewrite_entries(order);
    }

    // Two keys equal as bytes are one entry: the first place, the last value,
    // as the tree's ordered map keeps them. A set spread over several lines by
    // a container that is now dropped goes back on one line if it may.
    [[gnu::cold]] void merge_repeated_keys() {
        Frame& f = frames_.back();
        const std::size_t first = f.chunk_base;
        const std::size_t n = chunks_.size() - first;
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = first + i;
        keep_first_place_last_value(order, [&](std::size_t i) { return chunk_key(chunks_[i]); });
        if (order.size() == n) return;
        rewrite_entries(order);
        const bool any_container = std::any_of(chunks_.begin() + static_cast<std::ptrdiff_t>(first), chunks_.end(),
                                               [](const Chunk& c) { return c.container; });
        const bool in_list = frames_.size() > 1 && frames_[frames_.size() - 2].kind == Kind::List;
        if (!f.one_line && in_list && cfg_.inline_arrays && !any_container) gather(f);
    }

    // The reverse of spread, for a set whose entries are all on lines of their own.
    [[gnu::cold]] void gather(Frame& f) {
        f.one_line = true;
        const std::size_t first = f.chunk_base;
        const std::size_t n = chunks_.size() - first;
        const std::size_t pad = (f.depth + 1) * cfg_.indent_spaces;
        std::string text = "{ ";
        std::vector<std::size_t> at(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string_view t = chunk_text(first + i);
            at[i] = f.start + text.size();
            text.append(t.substr(pad, t.size() - pad - 1));  // without the indent and the newline
            text.push_back(' ');
        }
        out_.truncate(f.start);
        out_.append(text);
        for (std::size_t i = 0; i < n; ++i) chunks_[first + i].at = at[i];
    }

    const WriterConfig cfg_;
    Out& out_;
    const std::size_t base_depth_;
    const bool in_list_;
    std::vector<Frame> frames_;
    std::vector<Chunk> chunks_;
    std::string keys_;        // the keys of the open sets, as given
    std::string_view key_;    // the key of the value to come
    std::size_t key_at_ = 0;  // its copy in keys_
    std::vector<Deferred> deferred_;
};

}  // namespace Velm::Nix
