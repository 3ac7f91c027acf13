// The characters Nix and TOML strings escape, and the quoting of TOML strings and keys.
#pragma once

#include <string>
#include <string_view>

namespace Velm::Text {

inline constexpr char NEWLINE = '\n';
inline constexpr char TAB_CHAR = '\t';
inline constexpr char CARRIAGE_RETURN = '\r';
inline constexpr char DOUBLE_QUOTE = '"';
inline constexpr char BACKSLASH = '\\';
inline constexpr char DOLLAR_SIGN = '$';

inline constexpr std::string_view ESCAPED_NL = "\\n";
inline constexpr std::string_view ESCAPED_TAB = "\\t";
inline constexpr std::string_view ESCAPED_CR = "\\r";
inline constexpr std::string_view ESCAPED_DQ = "\\\"";
inline constexpr std::string_view ESCAPED_BS = "\\\\";
inline constexpr std::string_view ESCAPED_DOLLAR = "\\$";

// TOML basic strings: control characters are not allowed raw, and '$' means nothing.
inline constexpr std::string_view ESCAPED_BACKSPACE = "\\b";
inline constexpr std::string_view ESCAPED_FORM_FEED = "\\f";

inline constexpr bool needs_toml_escape(unsigned char c) noexcept {
    return c < 0x20 || c == 0x7F || c == static_cast<unsigned char>(DOUBLE_QUOTE) ||
           c == static_cast<unsigned char>(BACKSLASH);
}

// Appends `sv` as a double-quoted TOML basic string to `out` (a std::string or
// any buffer with push_back(char) and append(const char*, size)). Tab, line feed,
// carriage return, backslash and double quote get their short escapes, backspace
// and form feed \b and \f, the other control bytes \u00XX; every other byte
// (UTF-8 included) is copied as it is. Returns the highest byte copied: from it
// a caller knows the widest character of UTF-8 text without decoding it.
template <class Out>
unsigned char append_toml_string(Out& out, std::string_view sv) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out.push_back(DOUBLE_QUOTE);
    const char* p = sv.data();
    const char* const end = p + sv.size();
    unsigned char highest = 0;
    while (p != end) {
        // Copy the run of plain bytes in one go: most strings have no escapes at all.
        const char* run = p;
        for (; p != end; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (needs_toml_escape(c)) break;
            highest = c > highest ? c : highest;
        }
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p++);
        switch (c) {
            case '\\': out.append(ESCAPED_BS.data(), ESCAPED_BS.size()); break;
            case '"': out.append(ESCAPED_DQ.data(), ESCAPED_DQ.size()); break;
            case '\n': out.append(ESCAPED_NL.data(), ESCAPED_NL.size()); break;
            case '\r': out.append(ESCAPED_CR.data(), ESCAPED_CR.size()); break;
            case '\t': out.append(ESCAPED_TAB.data(), ESCAPED_TAB.size()); break;
            case '\b': out.append(ESCAPED_BACKSPACE.data(), ESCAPED_BACKSPACE.size()); break;
            case '\f': out.append(ESCAPED_FORM_FEED.data(), ESCAPED_FORM_FEED.size()); break;
            default: {
                const char u[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
                out.append(u, sizeof u);
                break;
            }
        }
    }
    out.push_back(DOUBLE_QUOTE);
    return highest;
}

inline std::string escape_toml_string(std::string_view sv) {
    std::string out;
    out.reserve(sv.size() + 2);
    append_toml_string(out, sv);
    return out;
}

// A TOML bare key: non-empty, only ASCII letters, digits, '_' and '-'.
inline constexpr bool is_toml_bare_key(std::string_view sv) noexcept {
    if (sv.empty()) return false;
    for (const char c : sv) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Appends a TOML key: bare when it can be, else a quoted basic string.
// Returns the highest byte copied, as append_toml_string.
template <class Out>
unsigned char append_toml_key(Out& out, std::string_view key) {
    if (is_toml_bare_key(key)) {
        out.append(key.data(), key.size());
        return 0;
    }
    return append_toml_string(out, key);
}

}  // namespace Velm::Text
