// Lays out Nix text from a stream of values, as every Nix writer sends them:
// the walk of Python objects and the tree Writer alike.
//
// One emitter writes every value, key and error; a layout decides where lines
// break. A set's entries are kept as chunks of the output, which lets sort_keys
// order a finished set and repeated keys be merged, both by moving chunks.
//
// DefaultLayout (the default) decides by what follows an opening: a list goes
// on one line only if it is short and holds no container, a set only if it is
// a list element holding no container. So each starts on one line and is
// re-laid over several once something rules one line out.
//
// NixfmtLayout writes what nixfmt (RFC 166, nixpkgs' formatter) leaves as it
// is. Its one-line forms depend on width, known only once a value is complete,
// so every list and set starts over several lines and goes back on one line
// when it ends, if nixfmt would put it there: it holds one entry, that entry is
// on one line, it is not a set bound to a name, and the line fits the width. An
// entry that does not fit on its own line does not fit in its parent's either,
// so deciding innermost first gives nixfmt's outermost-first answer.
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

enum class Style : std::uint8_t {
    Default,  // DefaultLayout, as the options below say
    Nixfmt,   // NixfmtLayout: indent_spaces 2; the inline options do not apply
};

struct WriterConfig {
    std::size_t indent_spaces = 2;
    bool sort_keys = false;  // keys of every set by code point; otherwise in insertion order
    bool inline_lists = true;
    bool inline_arrays = true;
    std::size_t max_inline_list = 8;
    Style style = Style::Default;
};

struct DefaultLayout {
    static constexpr bool NIXFMT = false;
};

struct NixfmtLayout {
    static constexpr bool NIXFMT = true;
    static constexpr std::size_t WIDTH = 100;  // code points of a line after its indentation
    static constexpr std::size_t INDENT = 2;   // spaces a level
};

// Calls `f` with the layout `cfg` names (a DefaultLayout or NixfmtLayout value).
template <class F>
decltype(auto) with_layout(const WriterConfig& cfg, F&& f) {
    if (cfg.style == Style::Nixfmt) return f(NixfmtLayout{});
    return f(DefaultLayout{});
}

// `Out` appends bytes (push_back, append, size, data, view, truncate); one
// with note_text(text) is told of every string and key as it is written.
template <class Out, class Layout = DefaultLayout>
class Emitter {
public:
    struct Mark {};

    // `depth` and `in_list` place the first value as if it stood inside that
    // many containers, the innermost a list when `in_list`.
    Emitter(const WriterConfig& cfg, Out& out, std::size_t depth = 0, bool in_list = false)
        : cfg_(cfg), out_(out), base_depth_(depth), in_list_(in_list), line_at_(out.size()) {}

    // Throws the first error of the text written, if any; call once the last value is written.
    void finish() const {
        if (!deferred_.empty()) [[unlikely]] raise_deferred();
    }

    // Each word padded to eight bytes: written with one store, no call,
    // which is most of what a long list of them costs.
    void on_none() { word("null\0\0\0", nix::Null.size()); }
    void on_bool(bool v) { word(v ? "true\0\0\0" : "false\0\0", v ? nix::True.size() : nix::False.size()); }

    void on_int(std::int64_t v) {
        const bool paren = before_value(false) && v < 0;
        if (paren) out_.push_back('(');
        if (v != Format::UNREADABLE_INT) [[likely]] {
            Format::append_int(out_, v);
        } else {
            defer(Deferred{Format::unreadable_int_message(), true});
        }
        if (paren) out_.push_back(')');
        after_value(true);
    }

    void on_float(double v) {
        // Nix has no negative literals: a list element -1.5 reads as a syntax error.
        const bool paren = before_value(false) && std::signbit(v);
        if (paren) out_.push_back('(');
        if (Format::is_readable_float(v)) [[likely]] {
            Format::append_finite_float(out_, v);
        } else {
            defer(Deferred{Format::unreadable_float_message(v), true});
        }
        if (paren) out_.push_back(')');
        after_value(true);
    }

    void on_str(std::string_view s) {
        before_value(false);
        escaped(s, false);
        after_value(quoted_key_);
    }

    // Written with its value, once the value shows the set's layout. Kept
    // for sort_keys and repeated keys: nixfmt's layout writes a bare name as
    // it is, so the text holds it; any other key is copied aside.
    void on_key(std::string_view k) {
        key_ = k;
        if constexpr (NIXFMT) {
            quoted_key_ = !Format::is_bare_key(k);
            if (!quoted_key_) return;
        }
        const std::size_t at = keys_.size();
        keys_.append(k);
        key_at_ = at;
    }

    Mark begin_list(std::size_t n) {
        const bool in_list = before_value(true);
        push(Kind::List, in_list, n);
        out_.append(NIXFMT ? std::string_view("[") : std::string_view("[ "));
        return {};
    }

    void end_list(Mark, std::size_t) {
        const Frame& f = frames_.back();
        if constexpr (NIXFMT) {
            const bool empty = f.count == 0;
            close_nixfmt(f, ']', f.count == 1);
            pop();
            after_value(empty);
            return;
        }
        if (f.one_line) {
            out_.push_back(']');  // after "[ " or the last element's space
        } else {
            indent(f.depth);
            out_.push_back(']');
        }
        pop();
        after_value(false);
    }

    // An empty list or set is one line whatever the layout, and in the default
    // layout needs no frame; nixfmt's places it as any list or set, by its frame.
    void on_empty_list() {
        if constexpr (NIXFMT) end_list(begin_list(0), 0);
        else empty_container("[ ]");
    }
    void on_empty_map() {
        if constexpr (NIXFMT) end_map(begin_map(0), 0, false);
        else empty_container("{ }");
    }

    Mark begin_map(std::size_t n) {
        const bool in_list = before_value(true);
        push(Kind::Map, in_list, n);
        out_.append(NIXFMT ? std::string_view("{") : std::string_view("{ "));
        return {};
    }

    void end_map(Mark, std::size_t, bool keys_may_repeat) {
        if (keys_may_repeat) [[unlikely]] merge_repeated_keys();
        if (cfg_.sort_keys) sort_entries();
        const Frame& f = frames_.back();
        if constexpr (NIXFMT) {
            // A set bound to a name is always over several lines.
            const std::size_t entries = chunks_.size() - f.chunk_base;
            close_nixfmt(f, '}', entries == 1 && !parent_is_set());
            pop();
            after_value(entries == 0);
            return;
        }
        if (!f.one_line) indent(f.depth);
        out_.push_back('}');
        pop();
        after_value(false);
    }

private:
    static constexpr bool NIXFMT = Layout::NIXFMT;
    static constexpr std::size_t INDENT = NixfmtLayout::INDENT;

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
        std::size_t line_at;      // NixfmtLayout: where the text of the opening's line starts, after its indentation
    };

    // One entry of a set (or of a list on one line): where its text starts in
    // the output, and for a set its key's bytes: in keys_, or when `key_in_text`
    // `key_at` bytes into the entry's own text.
    struct Chunk {
        std::size_t at;
        std::size_t key_at;
        std::size_t key_size;
        bool container;
        bool key_in_text = false;
    };

    // A writer error is reported only once the walk has succeeded, and then
    // the first in the order of the text, as the tree Writer renders a tree it
    // already converted. A NUL byte cannot occur in the text otherwise, so a
    // NUL followed by an index marks the failed value, and moves with it.
    struct Deferred {
        std::string message;
        bool domain;  // a number that Nix cannot read; otherwise a NUL byte
    };

    void empty_container(std::string_view text) {
        before_value(true);
        out_.append(text);
        after_value(false);
    }

    void word(const char* padded, std::size_t size) {
        before_value(false);
        std::memcpy(out_.tail(8), padded, 8);
        out_.commit(size);
        after_value(true);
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

    // NixfmtLayout: a line feed and the indentation of `depth`. Where that is
    // short, a copy of fixed size (a few register moves, no call) of which
    // the output keeps what it needs.
    void new_line(std::size_t depth) {
        static constexpr char LINE[] = "\n                                                               ";
        constexpr std::size_t COPY = sizeof LINE - 1;
        const std::size_t n = 1 + depth * INDENT;
        if (n <= COPY) [[likely]] {
            std::memcpy(out_.tail(COPY), LINE, COPY);
            out_.commit(n);
        } else {
            out_.push_back('\n');
            out_.append(n - 1, ' ');
        }
    }

    // `s` appended with one room check, and when short with no call.
    void append_short(std::string_view s) {
        const std::size_t n = s.size();
        auto* to = out_.tail(n);
        const char* from = s.data();
        if (n >= 8) {
            if (n <= 16) {
                std::uint64_t head;
                std::uint64_t tail;
                std::memcpy(&head, from, 8);
                std::memcpy(&tail, from + n - 8, 8);
                std::memcpy(to, &head, 8);
                std::memcpy(to + n - 8, &tail, 8);
            } else {
                std::memcpy(to, from, n);
            }
        } else if (n >= 4) {
            std::uint32_t head;
            std::uint32_t tail;
            std::memcpy(&head, from, 4);
            std::memcpy(&tail, from + n - 4, 4);
            std::memcpy(to, &head, 4);
            std::memcpy(to + n - 4, &tail, 4);
        } else if (n != 0) {
            to[0] = from[0];
            to[n / 2] = from[n / 2];
            to[n - 1] = from[n - 1];
        }
        out_.commit(n);
    }

    void push(Kind kind, bool in_list, std::size_t n) {
        std::size_t depth = base_depth_ + frames_.size();
        if constexpr (NIXFMT) {
            // A value moved below its binding's name is one level deeper.
            if (!frames_.empty()) depth = frames_.back().depth + 1 + (deeper_ ? 1 : 0);
            deeper_ = false;
        }
        if (frames_.empty()) in_list = in_list_;
        const bool may_stay = kind == Kind::List
                                  ? cfg_.inline_lists && (n == UNKNOWN_LENGTH || n <= cfg_.max_inline_list)
                                  : in_list && cfg_.inline_arrays;
        frames_.push_back(Frame{out_.size(), chunks_.size(), keys_.size(), depth, 0, kind, true, may_stay, line_at_});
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
        if constexpr (NIXFMT) {
            ++f.count;
            const std::size_t at = out_.size();
            new_line(f.depth + 1);
            line_at_ = out_.size();
            if (f.kind == Kind::List) return true;
            // nixfmt keeps the value of a bare name after its '=' whatever the
            // width; after a quoted name, only what fits there.
            if (quoted_key_) {
                chunks_.push_back(Chunk{at, key_at_, key_.size(), container});
                escaped(key_, false);
            } else {
                // A bare name is ASCII: the output need not be told of it.
                chunks_.push_back(Chunk{at, line_at_ - at, key_.size(), container, true});
                append_short(key_);
            }
            std::memcpy(out_.tail(3), " = ", 3);
            out_.commit(3);
            if (container && quoted_key_ && !fits(line_at_, out_.size(), 1)) {
                out_.truncate(out_.size() - 1);
                new_line(f.depth + 2);
                line_at_ = out_.size();
                deeper_ = true;
            }
            value_at_ = out_.size();
            return false;
        }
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

    // `breakable`: a value nixfmt moves to the next line when its binding is too
    // long: not a non-empty list or set, nor a string after a bare name.
    void after_value([[maybe_unused]] bool breakable) {
        if constexpr (NIXFMT) {
            if (frames_.empty()) {
                if (base_depth_ == 0 && !in_list_) out_.push_back('\n');  // the end of a file
                return;
            }
            const Frame& f = frames_.back();
            if (f.kind == Kind::List) return;
            out_.push_back(';');
            if (breakable && !fits(line_at_, out_.size(), 0)) break_binding(f.depth);
            return;
        }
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

    // Whether the text from `from` to `to`, on one line with `extra` more code
    // points, is within NixfmtLayout's width. Counted in code points, as nixfmt
    // counts; the text is UTF-8 (a str's), so a code point is a byte that does
    // not continue one.
    bool fits(std::size_t from, std::size_t to, std::size_t extra) const noexcept {
        if constexpr (NIXFMT) {
            const std::size_t bytes = to - from + extra;
            if (bytes <= Layout::WIDTH) [[likely]] return true;
            if (bytes > 4 * Layout::WIDTH) return false;
            std::size_t points = extra;
            for (std::size_t i = from; i < to; ++i) {
                points += (static_cast<unsigned char>(out_.data()[i]) & 0xC0) != 0x80;
            }
            return points <= Layout::WIDTH;
        } else {
            return true;
        }
    }

    bool parent_is_set() const noexcept {
        if (frames_.size() > 1) return frames_[frames_.size() - 2].kind == Kind::Map;
        return !in_list_ && base_depth_ > 0;
    }

    // Moves the value of the binding that ends the text to a line of its own, as
    // nixfmt does with one that is too long.
    [[gnu::noinline]] void break_binding(std::size_t depth) {
        const std::string value(out_.view().substr(value_at_));
        out_.truncate(value_at_ - 1);  // without the space after '='
        new_line(depth + 2);
        out_.append(value);
    }

    // Ends a list or set written over several lines; puts it back on one line
    // (`[ x ]`, `{ k = v; }`) when `may_join` and its entry fits there.
    void close_nixfmt(const Frame& f, char close, bool may_join) {
        if (f.count == 0) {
            out_.push_back(' ');
            out_.push_back(close);
            return;
        }
        const std::size_t entry_at = f.start + 2 + (f.depth + 1) * INDENT;
        const std::size_t entry_end = out_.size();
        new_line(f.depth);
        out_.push_back(close);
        if (!may_join || entry_end < entry_at) return;
        const std::size_t width_before = f.start - f.line_at;
        const std::size_t entry_size = entry_end - entry_at;
        const std::size_t trailing = parent_is_set() ? 1 : 0;  // the ';' after a binding's value
        if (width_before + entry_size + 4 + trailing > 4 * Layout::WIDTH) return;
        const std::string_view entry = out_.view().substr(entry_at, entry_size);
        if (entry.find('\n') != std::string_view::npos) return;
        if (!fits(f.line_at, f.start, entry_size + 4 + trailing - count_continuations(entry))) return;
        const std::string joined(entry);
        out_.truncate(f.start + 1);
        out_.push_back(' ');
        out_.append(joined);
        out_.push_back(' ');
        out_.push_back(close);
    }

    static std::size_t count_continuations(std::string_view s) noexcept {
        std::size_t n = 0;
        for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) == 0x80;
        return n;
    }

    std::string_view chunk_key(const Chunk& c) const noexcept {
        if (c.key_in_text) return {out_.data() + c.at + c.key_at, c.key_size};
        return {keys_.data() + c.key_at, c.key_size};
    }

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
        if constexpr (!NIXFMT) {
            if (!f.one_line && in_list && cfg_.inline_arrays && !any_container) gather(f);
        }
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
    std::size_t line_at_;       // NixfmtLayout: where the current line's text starts, after its indentation
    std::size_t value_at_ = 0;  // NixfmtLayout: where the value of the latest binding starts
    bool quoted_key_ = false;   // NixfmtLayout: the latest binding's name is quoted
    bool deeper_ = false;       // NixfmtLayout: the container to come is on the line below its binding's name
};

}  // namespace Velm::Nix
