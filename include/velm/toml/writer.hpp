// Renders a TomlValue tree as TOML text: the tree is walked into the one
// Emitter, with the events the Python-object walk sends, so both give the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "velm/file_io/ops.hpp"
#include "velm/nesting.hpp"
#include "velm/text/escapes.hpp"
#include "velm/toml/emitter.hpp"
#include "velm/growing_output.hpp"
#include "velm/toml/value.hpp"

namespace Velm::Toml {

// Stateless; every operation appends to a caller's TextBuffer.
class Writer {
public:
    static constexpr std::size_t INDENT_WIDTH = Toml::INDENT_WIDTH;
    static constexpr std::size_t MAX_INLINE_ARRAY = Toml::MAX_INLINE_ARRAY;

    static void write_string(TextBuffer& out, std::string_view s) { Text::append_toml_string(out, s); }

    // `depth` only sets the indentation of multi-line arrays.
    static void write_value(TextBuffer& out, const TomlValue& val, int depth) {
        Emitter e = Emitter::in_value(out, depth);
        walk(e, val, 0);
    }

    static bool array_has_tables(const toml::array& arr) noexcept {
        for (const TomlValue& v : arr) {
            if (v.is_table()) return true;
        }
        return false;
    }

    static void write_array(TextBuffer& out, const toml::array& arr, int depth) {
        Emitter e = Emitter::in_value(out, depth);
        walk_array(e, arr, 1);
    }

    static void write_inline_table(TextBuffer& out, const toml::table& tbl) {
        Emitter e = Emitter::in_value(out, 0);
        walk_table(e, tbl, 1);
    }

    // `prefix` is the section name of `tbl` as written (keys already quoted where needed).
    static void write_table(TextBuffer& out, const toml::table& tbl, const std::string& prefix) {
        Emitter e(out, prefix);
        walk_table(e, tbl, 1);
    }

    // The whole text of `val` appended to `out`.
    static void render(TextBuffer& out, const TomlValue& val) {
        Emitter e(out);
        walk(e, val, 0);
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

    static void indent(TextBuffer& out, int depth) { append_indent(out, depth); }
    static void write_int(TextBuffer& out, std::int64_t v) { append_int(out, v); }
    static void write_float(TextBuffer& out, double v) { append_float(out, v); }

private:
    // `level` counts the containers entered so far; it bounds the recursion.
    static void walk(Emitter& e, const TomlValue& val, std::size_t level) {
        switch (val.data.index()) {
            case 0: e.on_none(); break;
            case 1: e.on_bool(*std::get_if<bool>(&val.data)); break;
            case 2: e.on_int(*std::get_if<std::int64_t>(&val.data)); break;
            case 3: e.on_float(*std::get_if<double>(&val.data)); break;
            case 4: e.on_str(*std::get_if<TomlStr>(&val.data)); break;
            case 5: walk_array(e, *std::get_if<toml::array>(&val.data), level + 1); break;
            case 6: walk_table(e, *std::get_if<toml::table>(&val.data), level + 1); break;
            default: break;
        }
    }

    static void walk_array(Emitter& e, const toml::array& arr, std::size_t level) {
        check_depth(level);
        const Emitter::Mark mark = e.begin_list(arr.size());
        for (const TomlValue& v : arr) walk(e, v, level);
        e.end_list(mark, arr.size());
    }

    // The tree's keys are unique.
    static void walk_table(Emitter& e, const toml::table& tbl, std::size_t level) {
        check_depth(level);
        const Emitter::Mark mark = e.begin_map(tbl.size());
        for (const auto& [key, value] : tbl) {
            e.on_key(key);
            walk(e, value, level);
        }
        e.end_map(mark, tbl.size(), false);
    }
};

}  // namespace Velm::Toml
