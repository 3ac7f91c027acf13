// Renders a NixValue tree as formatted Nix text, through the same emitter
// that writes Python objects.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "velm/nesting.hpp"
#include "velm/nix/emitter.hpp"
#include "velm/nix/format.hpp"
#include "velm/nix/value.hpp"

namespace Velm::Nix {

// Turns a NixValue tree into Nix text by walking it and feeding each value to an Emitter as
// events. The public emit calls and write all pass through render, which wraps the target string
// in StringOutput, picks a layout from the configuration and runs a callback against the emitter.
// The callback is send or one of its two container helpers, which recurse into each other and
// carry the nesting depth. Calls share only the configuration, which they do not change, so one
// Writer can serve many documents.
class Writer {
public:
    Writer() = default;
    explicit Writer(WriterConfig cfg) noexcept : cfg_(cfg) {}

    std::string write(const NixValue& val) const { return emit_value(val, 0, false); }

    // Appends the document to `out`; with room reserved beforehand, a large
    // document is not copied while its buffer grows.
    void write_to(std::string& out, const NixValue& val) const { emit(out, val, 0, false); }

    // The text of `val` as it stands `depth` containers deep, the innermost a list when `in_array`.
    std::string emit_value(const NixValue& val, std::size_t depth, bool in_array) const {
        std::string out;
        emit(out, val, depth, in_array);
        return out;
    }

    std::string emit_array(const nix::array& arr, std::size_t depth) const {
        std::string out;
        // Skips send, which would have added one to the depth for a container, so the one is added
        // here. The emitter still starts at the outer depth.
        render(out, depth, false, [&](auto& e) { send_array(e, arr, depth + 1); });
        return out;
    }

    std::string emit_attrset(const nix::attrset& attrs, std::size_t depth, bool in_array) const {
        std::string out;
        render(out, depth, in_array, [&](auto& e) { send_attrset(e, attrs, depth + 1); });
        return out;
    }

    std::string emit_key(const NixStr& key) const {
        std::string out;
        // A false result becomes an exception, and the partly written local string is dropped with
        // it.
        check_quoted(Format::append_key(out, key));
        return out;
    }

    bool should_inline_list(const nix::array& arr) const noexcept {
        // The limit is inclusive: with max_inline_list at 4, four atoms pass and five do not. An
        // empty list passes whenever inline_lists is on.
        if (!cfg_.inline_lists || arr.size() > cfg_.max_inline_list) return false;
        for (const NixValue& v : arr) {
            if (!is_atomic(v)) return false;
        }
        return true;
    }

    bool should_inline_attrset(const nix::attrset& attrs, bool in_array) const noexcept {
        // Only a set that sits directly in a list qualifies; an empty one then passes, as the loop
        // finds nothing to refuse.
        if (!in_array || !cfg_.inline_arrays) return false;
        for (const auto& entry : attrs) {
            if (!is_atomic(entry.second)) return false;
        }
        return true;
    }

    static bool is_atomic(const NixValue& val) noexcept { return !val.is_array() && !val.is_attrset(); }

    // With indent_spaces at 2, depth 3 gives six spaces.
    std::string indent(std::size_t depth) const { return std::string(depth * cfg_.indent_spaces, ' '); }

    static std::string escape_string(std::string_view sv) {
        std::string out;
        check_quoted(Format::append_escaped(out, sv));
        return out;
    }

    static bool is_bare_identifier(std::string_view sv) noexcept { return Format::is_bare_identifier(sv); }
    static bool is_reserved_word(std::string_view sv) noexcept { return Format::is_reserved_word(sv); }

    static std::string format_float(double d) {
        std::string out;
        append_float(out, d);
        return out;
    }

    static void append_float(std::string& out, double d) {
        // NaN and the infinities throw before anything is appended, so `out` is unchanged on
        // failure.
        if (!std::isfinite(d)) throw std::domain_error(Format::non_finite_message(d));
        Format::append_finite_float(out, d);
    }

    const WriterConfig& config() const noexcept { return cfg_; }

private:
    // The emitter's output over a caller's string.
    struct StringOutput {
        std::string& s;
        void push_back(char c) { s.push_back(c); }
        void append(std::string_view t) { s.append(t); }
        void append(const char* p, std::size_t n) { s.append(p, n); }
        void append(std::size_t n, char c) { s.append(n, c); }
        std::size_t size() const noexcept { return s.size(); }
        const char* data() const noexcept { return s.data(); }
        std::string_view view() const noexcept { return s; }
        void truncate(std::size_t n) { s.resize(n); }
        // Room for `n` more bytes, of which commit keeps the first.
        char* tail(std::size_t n) {
            // Remembers the old end for commit. With 10 bytes held, tail(32) grows the string to
            // 42 and commit(5) cuts it to 15, so anything appended between the two calls would be
            // overwritten or cut off.
            room_at = s.size();
            s.resize(room_at + n);
            return s.data() + room_at;
        }
        void commit(std::size_t n) { s.resize(room_at + n); }
        std::size_t room_at = 0;
    };

    void emit(std::string& out, const NixValue& val, std::size_t depth, bool in_array) const {
        render(out, depth, in_array, [&](auto& e) { send(e, val, depth); });
    }

    // Appends to `out` what `send` gives the emitter, placed `depth` containers deep.
    template <class Send>
    void render(std::string& out, std::size_t depth, bool in_array, Send&& send) const {
        StringOutput text{out};
        // The layout arrives as a type, so the emitter's type differs per layout; this is why the
        // callbacks take `auto&`.
        with_layout(cfg_, [&]<class Layout>(Layout) {
            Emitter<StringOutput, Layout> emitter(cfg_, text, depth, in_array);
            send(emitter);
            // Must follow the last event, while `text` is still alive.
            emitter.finish();
        });
    }

    // A NUL cannot be written; quoting stops there.
    static void check_quoted(bool written) {
        if (!written) throw std::invalid_argument(std::string(Format::NUL_IN_STRING));
    }

    // Carries the size along, so a NUL inside the string does not shorten it. The view borrows
    // from `s`.
    static std::string_view view(const NixStr& s) noexcept { return {s.data(), s.size()}; }

    // The tree's values, in the order and with the sizes the walk of Python objects gives them.
    template <class E>
    static void send(E& emitter, const NixValue& val, std::size_t depth) {
        // The case numbers follow the order of the variant's alternatives; reordering those makes
        // std::get throw here.
        switch (val.data.index()) {
            case 0: emitter.on_none(); break;
            case 1: emitter.on_bool(std::get<bool>(val.data)); break;
            case 2: emitter.on_int(std::get<std::int64_t>(val.data)); break;
            case 3: emitter.on_float(std::get<double>(val.data)); break;
            case 4: emitter.on_str(view(std::get<NixStr>(val.data))); break;
            case 5: send_array(emitter, std::get<nix::array>(val.data), depth + 1); break;
            default: send_attrset(emitter, std::get<nix::attrset>(val.data), depth + 1); break;
        }
    }

    template <class E>
    static void send_array(E& emitter, const nix::array& arr, std::size_t depth) {
        // `depth` already counts this list, so a list at the root checks 1. The check comes before
        // the list is opened and before any recursion.
        check_depth(depth);
        // The mark belongs to this list alone and goes back to the matching end_list; nested
        // containers hold their own further down the recursion.
        const auto mark = emitter.begin_list(arr.size());
        for (const NixValue& v : arr) send(emitter, v, depth);
        emitter.end_list(mark, arr.size());
    }

    template <class E>
    static void send_attrset(E& emitter, const nix::attrset& attrs, std::size_t depth) {
        check_depth(depth);
        const auto mark = emitter.begin_map(attrs.size());
        for (const auto& [key, value] : attrs) {
            // The key goes out just before its value, in the set's own iteration order.
            emitter.on_key(view(key));
            send(emitter, value, depth);
        }
        emitter.end_map(mark, attrs.size(), false);
    }

    WriterConfig cfg_;
};

}  // namespace Velm::Nix
