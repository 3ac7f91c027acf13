// Renders a TomlValue tree as TOML text: a table's plain pairs first, then one
// [section] per nested table, depth first; tables inside arrays stay inline.
#pragma once

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "velm/file_io/ops.hpp"
#include "velm/float_text.hpp"
#include "velm/nesting.hpp"
#include "velm/str_utils.hpp"
#include "velm/toml/value.hpp"

namespace Velm::Toml {

// The writer's output: a growable byte buffer. It grows with realloc, which for
// large texts remaps pages instead of copying them, and it is written without the
// per-insert cost of an std::ostream.
class TextBuffer {
public:
    TextBuffer() noexcept = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    TextBuffer(TextBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    TextBuffer& operator=(TextBuffer&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    ~TextBuffer() { std::free(data_); }

    const char* data() const noexcept { return data_; }
    char* data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return cap_; }
    // Drops everything from `n` on; `n` is at most size().
    void truncate(std::size_t n) noexcept { size_ = n; }
    std::string_view view() const noexcept { return {data_, size_}; }

    void reserve(std::size_t n) {
        if (n > cap_) regrow(n);
    }
    void push_back(char c) {
        if (size_ == cap_) grow(1);
        data_[size_++] = c;
    }
    void append(const char* s, std::size_t n) {
        if (cap_ - size_ < n) grow(n);
        if (n != 0) std::memcpy(data_ + size_, s, n);
        size_ += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }

    // Room for `n` more bytes, written in place and then kept with commit().
    char* tail(std::size_t n) {
        if (cap_ - size_ < n) grow(n);
        return data_ + size_;
    }
    void commit(std::size_t n) noexcept { size_ += n; }
    void append(std::size_t n, char c) {
        if (n == 0) return;
        if (cap_ - size_ < n) grow(n);
        std::memset(data_ + size_, c, n);
        size_ += n;
    }

private:
    void grow(std::size_t extra) {
        const std::size_t need = size_ + extra;
        std::size_t cap = cap_ < 256 ? 256 : cap_ * 2;
        regrow(cap < need ? need : cap);
    }
    void regrow(std::size_t cap) {
        void* p = std::realloc(data_, cap);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        cap_ = cap;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

// Stateless; every operation appends to a caller's TextBuffer.
class Writer {
public:
    static constexpr std::size_t INDENT_WIDTH = 4;
    static constexpr std::size_t MAX_INLINE_ARRAY = 5;

    static void write_string(TextBuffer& out, std::string_view s) { str::append_toml_string(out, s); }

    // `depth` only sets the indentation of multi-line arrays.
    static void write_value(TextBuffer& out, const TomlValue& val, int depth) { write_value_at(out, val, depth, 0); }

    static bool array_has_tables(const toml::array& arr) noexcept {
        for (const TomlValue& v : arr) {
            if (v.is_table()) return true;
        }
        return false;
    }

    static void write_array(TextBuffer& out, const toml::array& arr, int depth) { write_array_at(out, arr, depth, 1); }

    static void write_inline_table(TextBuffer& out, const toml::table& tbl) { write_inline_table_at(out, tbl, 1); }

    // `prefix` is the section name of `tbl` as written (keys already quoted where needed).
    static void write_table(TextBuffer& out, const toml::table& tbl, const std::string& prefix) {
        write_table_at(out, tbl, prefix, 1);
    }

    // The whole text of `val` appended to `out`.
    static void render(TextBuffer& out, const TomlValue& val) {
        if (val.is_table()) {
            write_table(out, val.as_table(), std::string());
        } else {
            write_value(out, val, 0);
        }
    }

    static std::string dumps(const TomlValue& val) {
        TextBuffer out;
        render(out, val);
        return std::string(out.view());
    }

    // The text is rendered before the file is opened, so a rendering error leaves
    // an existing file as it was.
    static void dump(const std::string& path, const TomlValue& val) {
        TextBuffer text;
        render(text, val);
        FileIO::write(path, text.view());
    }

    static void dump(std::ostream& out, const TomlValue& val) {
        TextBuffer text;
        render(text, val);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }

    static void indent(TextBuffer& out, int depth) {
        if (depth > 0) out.append(static_cast<std::size_t>(depth) * INDENT_WIDTH, ' ');
    }

    static void write_int(TextBuffer& out, std::int64_t v) {
        constexpr std::size_t ROOM = 20;  // "-9223372036854775808"
        char* const start = out.tail(ROOM);
        const auto res = std::to_chars(start, start + ROOM, v);
        out.commit(static_cast<std::size_t>(res.ptr - start));
    }

    // The shortest text that reads back as the same double, as Python's repr
    // writes it ("0.30000000000000004", "100.0", "1e+16"); inf, -inf and nan are
    // TOML's own spellings.
    static void write_float(TextBuffer& out, double v) {
        char* const start = out.tail(str::FLOAT_TEXT_MAX);
        out.commit(static_cast<std::size_t>(str::format_double(start, v) - start));
    }

private:
    // `level` counts the containers entered so far; it bounds the recursion.
    static void write_value_at(TextBuffer& out, const TomlValue& val, int depth, std::size_t level) {
        switch (val.data.index()) {
            case 0: out.append(toml::None); break;
            case 1: out.append(*std::get_if<bool>(&val.data) ? toml::True : toml::False); break;
            case 2: write_int(out, *std::get_if<std::int64_t>(&val.data)); break;
            case 3: write_float(out, *std::get_if<double>(&val.data)); break;
            case 4: write_string(out, *std::get_if<TomlStr>(&val.data)); break;
            case 5: write_array_at(out, *std::get_if<toml::array>(&val.data), depth, level + 1); break;
            case 6: write_inline_table_at(out, *std::get_if<toml::table>(&val.data), level + 1); break;
            default: break;
        }
    }

    static void write_array_at(TextBuffer& out, const toml::array& arr, int depth, std::size_t level) {
        check_depth(level);
        if (arr.empty()) {
            out.append("[]");
            return;
        }
        if (arr.size() <= MAX_INLINE_ARRAY && !array_has_tables(arr)) {
            out.push_back('[');
            bool first = true;
            for (const TomlValue& v : arr) {
                if (!first) out.append(", ");
                first = false;
                write_value_at(out, v, depth, level);
            }
            out.push_back(']');
            return;
        }
        out.append("[\n");
        const std::size_t pad = static_cast<std::size_t>(depth + 1) * INDENT_WIDTH;
        for (const TomlValue& v : arr) {
            // Numbers, the bulk of long arrays, go straight into the buffer in one step.
            if (const auto* d = std::get_if<double>(&v.data)) {
                char* p = out.tail(pad + str::FLOAT_TEXT_MAX + 2);
                std::memset(p, ' ', pad);
                char* end = str::format_double(p + pad, *d);
                end[0] = ',';
                end[1] = '\n';
                out.commit(static_cast<std::size_t>(end + 2 - p));
            } else if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
                char* p = out.tail(pad + 20 + 2);
                std::memset(p, ' ', pad);
                char* end = std::to_chars(p + pad, p + pad + 20, *i).ptr;
                end[0] = ',';
                end[1] = '\n';
                out.commit(static_cast<std::size_t>(end + 2 - p));
            } else {
                out.append(pad, ' ');
                write_value_at(out, v, depth + 1, level);
                out.append(",\n");
            }
        }
        indent(out, depth);
        out.push_back(']');
    }

    static void write_inline_table_at(TextBuffer& out, const toml::table& tbl, std::size_t level) {
        check_depth(level);
        out.append("{ ");
        bool first = true;
        for (const auto& [key, value] : tbl) {
            if (!first) out.append(", ");
            first = false;
            str::append_toml_key(out, key);
            out.append(" = ");
            write_value_at(out, value, 0, level);
        }
        out.append(" }");
    }

    static void write_table_at(TextBuffer& out, const toml::table& tbl, const std::string& prefix,
                               std::size_t level) {
        check_depth(level);
        bool has_sections = false;
        for (const auto& [key, value] : tbl) {
            if (value.is_table()) {
                has_sections = true;
                continue;
            }
            str::append_toml_key(out, key);
            out.append(" = ");
            write_value_at(out, value, 0, level);
            out.push_back('\n');
        }
        if (!has_sections) return;
        std::string name;
        for (const auto& [key, value] : tbl) {
            if (!value.is_table()) continue;
            name.assign(prefix);
            if (!prefix.empty()) name.push_back('.');
            str::append_toml_key(name, key);
            out.append("\n[");
            out.append(name);
            out.append("]\n");
            write_table_at(out, *std::get_if<toml::table>(&value.data), name, level + 1);
        }
    }
};

}  // namespace Velm::Toml
