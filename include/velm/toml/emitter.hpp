// The one TOML writer: told each value in depth-first order (the events of the
// Python-object walk, or of Writer's tree walk), it lays the text out into one
// growing buffer. A table's plain pairs come first, then one [section] per
// nested table, depth first; tables inside arrays stay inline; arrays stay on
// one line up to five items without tables, else one item per line, indented
// by the layout's width a level. The layout's options are tomli_w's:
// `indent` spaces a level, and `multiline_strings` (strings holding a line
// feed as multi-line basic strings). Whatever the options, the text is TOML
// 1.0, which every reader reads.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "velm/repeated_keys.hpp"
#include "velm/text/escapes.hpp"
#include "velm/text/float_text.hpp"
#include "velm/growing_output.hpp"
#include "velm/toml/value.hpp"

namespace Velm::Toml {

inline constexpr std::size_t INDENT_WIDTH = 4;
inline constexpr std::size_t MAX_INLINE_ARRAY = 5;

struct Layout {
    std::size_t indent = INDENT_WIDTH;  // spaces per level of a multi-line array
    bool multiline_strings = false;     // strings with a line feed as multi-line strings
};

inline void append_indent(TextBuffer& out, int depth, std::size_t indent = INDENT_WIDTH) {
    if (depth > 0) out.append(static_cast<std::size_t>(depth) * indent, ' ');
}

inline void append_int(TextBuffer& out, std::int64_t v) {
    constexpr std::size_t ROOM = 20;  // "-9223372036854775808"
    char* const start = out.tail(ROOM);
    out.commit(static_cast<std::size_t>(std::to_chars(start, start + ROOM, v).ptr - start));
}

// The shortest text that reads back as the same double, as Python's repr
// writes it ("0.30000000000000004", "100.0", "1e+16"); inf, -inf and nan are
// TOML's own spellings.
inline void append_float(TextBuffer& out, double v) {
    char* const start = out.tail(Text::FLOAT_TEXT_MAX);
    out.commit(static_cast<std::size_t>(Text::format_double(start, v) - start));
}

namespace layout {

inline constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// Past the closing quote of a basic string whose opening quote is just before
// `p`. A multi-line string ("""...""", its quotes escaped inside) reads as
// three strings in a row, so the scans below pass it whole too.
inline const char* skip_string(const char* p, const char* end) noexcept {
    while (p != end) {
        const char c = *p++;
        if (c == '\\') {
            if (p != end) ++p;
        } else if (c == '"') {
            return p;
        }
    }
    return end;
}

// The end of a key as written: a quoted string or a run of bare-key bytes.
inline const char* key_end(const char* p, const char* end) noexcept {
    if (p != end && *p == '"') return skip_string(p + 1, end);
    while (p != end && Text::is_toml_bare_key(std::string_view(p, 1))) ++p;
    return p;
}

// The end of one written value: the first ',' or line break outside strings and brackets.
inline const char* value_end(const char* p, const char* end) noexcept {
    int open = 0;
    while (p != end) {
        const char c = *p;
        if (c == '"') {
            p = skip_string(p + 1, end);
            continue;
        }
        if (c == '[' || c == '{') {
            ++open;
        } else if (c == ']' || c == '}') {
            --open;
        } else if ((c == ',' || c == '\n') && open == 0) {
            return p;
        }
        ++p;
    }
    return end;
}

// The next "\n[" that starts a header, or `end`: a multi-line string's lines
// may start with '[' too.
inline const char* next_header(const char* p, const char* end) noexcept {
    while (p != end) {
        const char c = *p;
        if (c == '"') {
            p = skip_string(p + 1, end);
        } else if (c == '\n' && p + 1 != end && p[1] == '[') {
            return p;
        } else {
            ++p;
        }
    }
    return end;
}

// Copies a written value one indentation level deeper: more spaces after each
// line break of its multi-line arrays, except inside inline tables, whose
// values are laid out from depth 0 wherever the table stands.
inline void copy_deeper(TextBuffer& to, const char* p, const char* end, std::size_t indent) {
    int braces = 0;
    const char* run = p;
    while (p != end) {
        const char c = *p++;
        if (c == '"') {
            p = skip_string(p, end);
        } else if (c == '{') {
            ++braces;
        } else if (c == '}') {
            --braces;
        } else if (c == '\n' && braces == 0) {
            to.append(run, static_cast<std::size_t>(p - run));
            to.append(indent, ' ');
            run = p;
        }
    }
    to.append(run, static_cast<std::size_t>(end - run));
}

}  // namespace layout

// One class for every layout: a second instantiation of the walk that drives
// it would keep the compiler from inlining the helpers both would share.
class Emitter {
public:
    struct Mark {};

    // The first value is the document: a map is its root table, whose
    // sections are named below `section` (written as in a header).
    explicit Emitter(TextBuffer& out, std::string_view section = {}, Layout layout = {})
        : out_(out), name_(section), indent_(layout.indent), multiline_strings_(layout.multiline_strings) {
        frames_.reserve(16);
    }

    // The first value stands where an inline table's value would: a map is an
    // inline table, an array's lines are indented from `depth`.
    static Emitter in_value(TextBuffer& out, int depth) {
        Emitter e(out);
        e.push(Kind::Inline, depth);
        return e;
    }

    void on_none() { scalar(toml::None); }
    void on_bool(bool v) { scalar(v ? toml::True : toml::False); }
    // Numbers, the bulk of long arrays, go into a multi-line array in one step.
    void on_int(std::int64_t v) {
        if (char* p = multi_line_item(20)) return close_item(std::to_chars(p, p + 20, v).ptr);
        before();
        append_int(out_, v);
        after();
    }
    void on_float(double v) {
        if (char* p = multi_line_item(Text::FLOAT_TEXT_MAX)) return close_item(Text::format_double(p, v));
        before();
        append_float(out_, v);
        after();
    }
    // The option costs the default layout one test here: each road is out of
    // line, so neither takes registers from the other.
    void on_str(std::string_view s) {
        if (multiline_strings_) [[unlikely]] return multi_line_string(s);
        one_line_string(s);
    }
    // A value's ready text, such as a date.
    void on_text(std::string_view text) { scalar(text); }

    // Keys come only inside a map. In a table the key is written as if a pair
    // followed; a map value takes it back for its section name.
    void on_key(std::string_view k) {
        Frame& f = frames_.back();
        if (f.kind == Kind::Inline) {
            if (f.count++ != 0) out_.append(", ", 2);
        } else {
            if (f.sections_at != layout::NONE) [[unlikely]] defer_sections(f);
            f.pair_start = out_.size();
        }
        note(Text::append_toml_key(out_, k));
        out_.append(" = ", 3);
    }

    // Arrays start inline; the sixth item or a first table makes them multi-line.
    Mark begin_list(std::size_t) {
        before();
        const int depth = frames_.empty() ? 0 : item_depth(frames_.back());
        push(Kind::Array, depth);
        out_.push_back('[');
        return {};
    }

    void end_list(const Mark&, std::size_t) {
        const Frame& f = frames_.back();
        if (f.kind == Kind::Multi) append_indent(out_, f.depth, indent_);
        out_.push_back(']');
        frames_.pop_back();
        after();
    }

    // An empty array, or an empty map in an array or inline table, as
    // begin and end would write them, without a frame.
    void on_empty_list() {
        before();
        out_.append("[]", 2);
        after();
    }
    void on_empty_map() {
        if (frames_.empty() || frames_.back().kind == Kind::Table) {
            end_map(begin_map(0), 0, false);  // a table or section
            return;
        }
        Frame& f = frames_.back();
        if (f.kind == Kind::Array) widen(f);
        before();
        out_.append("{  }", 4);
        after();
    }

    Mark begin_map(std::size_t) {
        if (frames_.empty()) {
            push(Kind::Table, 0);
        } else if (frames_.back().kind == Kind::Table) {
            open_section();
        } else {
            Frame& f = frames_.back();
            if (f.kind == Kind::Array) widen(f);
            before();
            out_.append("{ ", 2);
            push(Kind::Inline, 0);
        }
        return {};
    }

    // `keys_may_repeat`: some keys may be equal as written; they make one entry.
    void end_map(const Mark&, std::size_t, bool keys_may_repeat) {
        Frame& f = frames_.back();
        if (keys_may_repeat) [[unlikely]] {
            valid_utf8_ = false;  // such a key may be bytes, which may hold anything
            f.kind == Kind::Inline ? merge_inline(f) : merge_table(f);
        } else if (deferred_.size() > f.deferred_from) {
            sections_last(f);
        }
        deferred_.truncate(f.deferred_from);
        segments_.resize(f.segments_from);
        const bool is_inline = f.kind == Kind::Inline;
        frames_.pop_back();
        if (is_inline) {
            out_.append(" }", 2);
            after();
        }
    }

    const TextBuffer& text() const noexcept { return out_; }
    // Every key and string written was ASCII, and so is the text.
    bool ascii() const noexcept { return valid_utf8_ && highest_ < 0x80; }

private:
    // Table: the root map or a section; Inline: a map in an array or an
    // inline table; Array: an array laid out on one line so far; Multi: one
    // item per line.
    enum class Kind : std::uint8_t { Table, Inline, Array, Multi };

    struct Frame {
        Kind kind;
        int depth = 0;                               // arrays: indentation depth; else 0 (see item_depth)
        std::size_t start = 0;                       // where the items or entries start
        std::size_t count = 0;                       // items or entries so far
        std::size_t name_size = 0;                   // Table: its section name is name_'s first bytes
        std::size_t sections_at = layout::NONE;      // Table: where sub-tables written since its last pair start
        std::size_t deferred_from = 0;               // Table: its sub-tables moved aside are deferred_[deferred_from..]
        std::size_t segments_from = 0;               // Table: and where they stood, segments_[segments_from..]
        std::size_t pair_start = 0;                  // Table: where the current pair starts
        std::size_t pad = 0;                         // Array: the indentation of its items on their own lines
        std::size_t items[MAX_INLINE_ARRAY] = {};    // Array: where each item starts
    };

    // Sub-tables moved aside at once: from deferred_at in deferred_ (to the
    // next segment's), they stood at out_at in the text.
    struct Segment {
        std::size_t deferred_at;
        std::size_t out_at;
    };

    void push(Kind kind, int depth) {
        Frame& f = frames_.emplace_back();
        f.kind = kind;
        f.depth = depth;
        f.start = out_.size() + (kind == Kind::Array ? 1 : 0);
        f.pad = static_cast<std::size_t>(depth + 1) * indent_;
        f.name_size = name_.size();
        f.deferred_from = deferred_.size();
        f.segments_from = segments_.size();
    }

    void note(unsigned char highest) noexcept { highest_ = highest > highest_ ? highest : highest_; }

    [[gnu::noinline]] void one_line_string(std::string_view s) {
        before();
        note(Text::append_toml_string(out_, s));
        after();
    }

    // A string under multiline_strings, out of line: the default layout's
    // road through on_str is the one it is without the option.
    [[gnu::noinline]] void multi_line_string(std::string_view s) {
        before();
        if (s.find('\n') == std::string_view::npos) {
            note(Text::append_toml_string(out_, s));
        } else {
            note(Text::append_toml_multi_line(out_, s));
        }
        after();
    }

    // Booleans fill long arrays as numbers do: into a multi-line array in one step.
    void scalar(std::string_view text) {
        if (char* p = multi_line_item(text.size())) {
            std::memcpy(p, text.data(), text.size());
            return close_item(p + text.size());
        }
        before();
        out_.append(text);
        after();
    }

    // The depth of an array opened in `f`. Tables and inline tables are at
    // depth 0, but where in_value places the first value.
    static int item_depth(const Frame& f) noexcept { return f.depth + (f.kind == Kind::Multi ? 1 : 0); }

    // Room for an item of up to `room` bytes in a multi-line array, after its
    // indentation; null elsewhere.
    [[gnu::always_inline]] char* multi_line_item(std::size_t room) {
        if (frames_.empty() || frames_.back().kind != Kind::Multi) return nullptr;
        Frame& f = frames_.back();
        ++f.count;
        const std::size_t pad = f.pad;
        char* p = out_.tail(pad + room + 2);
        // Whole words of spaces: the room after the indentation (at least 4) takes the overshoot.
        constexpr std::uint32_t SPACES = 0x20202020;
        for (std::size_t i = 0; i < pad; i += 4) std::memcpy(p + i, &SPACES, 4);
        return p + pad;
    }

    // Ends the item whose text ends at `end`.
    [[gnu::always_inline]] void close_item(char* end) noexcept {
        end[0] = ',';
        end[1] = '\n';
        out_.commit(static_cast<std::size_t>(end + 2 - out_.data()) - out_.size());
    }

    // What goes before a value: in an array, the separator or the indentation.
    [[gnu::always_inline]] void before() {
        if (frames_.empty()) return;
        Frame& f = frames_.back();
        if (f.kind == Kind::Array) {
            if (f.count < MAX_INLINE_ARRAY) {
                if (f.count != 0) out_.append(", ", 2);
                f.items[f.count++] = out_.size();
                return;
            }
            widen(f);
        }
        if (f.kind == Kind::Multi) {
            out_.append(f.pad, ' ');
            ++f.count;
        }
    }

    // What goes after a value: a pair's line break, a multi-line item's ",\n".
    [[gnu::always_inline]] void after() {
        if (frames_.empty()) return;
        Frame& f = frames_.back();
        if (f.kind == Kind::Table) {
            out_.push_back('\n');
        } else if (f.kind == Kind::Multi) {
            out_.append(",\n", 2);
        }
    }

    // The inline items written so far, rewritten one per line a level deeper.
    void widen(Frame& f) {
        scratch_.truncate(0);
        scratch_.push_back('\n');
        const std::size_t pad = f.pad;
        for (std::size_t i = 0; i < f.count; ++i) {
            const std::size_t end = i + 1 < f.count ? f.items[i + 1] - 2 : out_.size();
            scratch_.append(pad, ' ');
            layout::copy_deeper(scratch_, out_.data() + f.items[i], out_.data() + end, indent_);
            scratch_.append(",\n", 2);
        }
        out_.truncate(f.start);
        out_.append(scratch_.view());
        f.kind = Kind::Multi;
    }

    // A map value of a table: its key, written as a pair's, becomes the last
    // part of a section name.
    void open_section() {
        Frame& parent = frames_.back();
        const std::size_t key_at = parent.pair_start;
        name_.resize(parent.name_size);
        if (!name_.empty()) name_.push_back('.');
        name_.append(out_.data() + key_at, out_.size() - 3 - key_at);
        out_.truncate(key_at);
        if (parent.sections_at == layout::NONE) parent.sections_at = key_at;
        out_.append("\n[", 2);
        out_.append(name_);
        out_.append("]\n", 2);
        push(Kind::Table, 0);
    }

    // A pair follows sub-tables of its table: they move aside, to come back
    // after its last pair. Pairs never move; each sub-table moves at most twice.
    void defer_sections(Frame& f) {
        const std::size_t at = f.sections_at;
        segments_.push_back(Segment{deferred_.size(), at});
        deferred_.append(out_.data() + at, out_.size() - at);
        out_.truncate(at);
        f.sections_at = layout::NONE;
    }

    void sections_last(Frame& f) {
        if (f.sections_at != layout::NONE) defer_sections(f);
        out_.append(deferred_.data() + f.deferred_from, deferred_.size() - f.deferred_from);
    }

    // The table's text back in walk order (sub-tables moved aside put back
    // where they stood), with where each run of pairs after a sub-table starts.
    std::vector<std::size_t> in_walk_order(const Frame& f) {
        std::vector<std::size_t> runs;
        if (segments_.size() == f.segments_from) return runs;
        scratch_.truncate(0);
        std::size_t at = f.start;
        for (std::size_t i = f.segments_from; i < segments_.size(); ++i) {
            const Segment& seg = segments_[i];
            const std::size_t chunk_end = i + 1 < segments_.size() ? segments_[i + 1].deferred_at : deferred_.size();
            scratch_.append(out_.data() + at, seg.out_at - at);
            scratch_.append(deferred_.data() + seg.deferred_at, chunk_end - seg.deferred_at);
            runs.push_back(f.start + scratch_.size());
            at = seg.out_at;
        }
        scratch_.append(out_.data() + at, out_.size() - at);
        out_.truncate(f.start);
        out_.append(scratch_.view());
        return runs;
    }

    // Repeated keys (equal as bytes, or met twice in a map changed meanwhile)
    // make one entry, as in the tree's ordered map: the first place, the last
    // value. The entries are read back from the text, which is still in walk order.
    struct Entry {
        std::string_view key;
        std::size_t begin;
        std::size_t end;
        bool section;
    };

    // Entries in first-place order, each with its last text.
    static void keep_last(std::vector<Entry>& entries) {
        keep_first_place_last_value(entries, [](const Entry& e) { return e.key; });
    }

    [[gnu::cold]] void merge_inline(const Frame& f) {
        const char* base = out_.data();
        const char* end = base + out_.size();
        std::vector<Entry> entries;
        for (const char* p = base + f.start; p < end;) {
            const char* k = layout::key_end(p, end);
            const char* v = layout::value_end(k + 3, end);
            entries.push_back(Entry{std::string_view(p, static_cast<std::size_t>(k - p)),
                                    static_cast<std::size_t>(p - base), static_cast<std::size_t>(v - base), false});
            p = v == end ? end : v + 2;  // past ", "
        }
        keep_last(entries);
        scratch_.truncate(0);
        for (const Entry& e : entries) {
            if (scratch_.size() != 0) scratch_.append(", ", 2);
            scratch_.append(base + e.begin, e.end - e.begin);
        }
        out_.truncate(f.start);
        out_.append(scratch_.view());
    }

    // A section runs to the next header not below it, or to the next of the
    // table's own pairs written after it.
    [[gnu::cold]] void merge_table(Frame& f) {
        if (f.sections_at != layout::NONE) defer_sections(f);
        const std::vector<std::size_t> runs = in_walk_order(f);
        const char* base = out_.data();
        const char* end = base + out_.size();
        const std::size_t key_offset = f.name_size == 0 ? 2 : f.name_size + 3;  // past "\n[" and "name."
        std::size_t run = 0;
        std::vector<Entry> entries;
        for (const char* p = base + f.start; p < end;) {
            while (run < runs.size() && runs[run] <= static_cast<std::size_t>(p - base)) ++run;
            if (*p == '\n') {
                const char* limit = run < runs.size() ? base + runs[run] : end;
                const char* name = p + 2;
                const char* k = layout::key_end(p + key_offset, limit);
                const std::string_view own(name, static_cast<std::size_t>(k - name));
                const char* q = k;
                for (;;) {
                    q = layout::next_header(q, limit);
                    if (q == limit) break;
                    const std::string_view header(q + 2, static_cast<std::size_t>(limit - q - 2));
                    const bool below = header.size() > own.size() && header.starts_with(own) && header[own.size()] == '.';
                    if (!below) break;
                    q += 2;
                }
                entries.push_back(Entry{std::string_view(p + key_offset, static_cast<std::size_t>(k - p - key_offset)),
                                        static_cast<std::size_t>(p - base), static_cast<std::size_t>(q - base), true});
                p = q;
            } else {
                const char* k = layout::key_end(p, end);
                const char* v = layout::value_end(k + 3, end) + 1;  // the line break included
                entries.push_back(Entry{std::string_view(p, static_cast<std::size_t>(k - p)),
                                        static_cast<std::size_t>(p - base), static_cast<std::size_t>(v - base), false});
                p = v;
            }
        }
        keep_last(entries);
        scratch_.truncate(0);
        for (const bool sections : {false, true}) {
            for (const Entry& e : entries) {
                if (e.section == sections) scratch_.append(base + e.begin, e.end - e.begin);
            }
        }
        out_.truncate(f.start);
        out_.append(scratch_.view());
    }

    TextBuffer& out_;
    std::vector<Frame> frames_;
    TextBuffer deferred_;            // sub-tables moved aside, per open table
    std::vector<Segment> segments_;  // where each moved run of sub-tables stood
    std::string name_;               // the dotted name of the innermost section
    TextBuffer scratch_;             // text being moved
    unsigned char highest_ = 0;      // the highest byte of any string or key written
    bool valid_utf8_ = true;
    const std::size_t indent_;
    const bool multiline_strings_;
};

}  // namespace Velm::Toml
