// Quoting of raw byte strings as double-quoted literals.
#pragma once

#include <string>
#include <string_view>

namespace str {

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

// Bytes are copied as they are (no UTF-8 decoding); every '$' is escaped so the
// literal can never start an interpolation.
inline std::string escape_string(std::string_view sv) {
    std::string out;
    out.reserve(sv.size() + 2);
    out.push_back(DOUBLE_QUOTE);
    for (const char c : sv) {
        switch (c) {
            case BACKSLASH: out.append(ESCAPED_BS); break;
            case DOUBLE_QUOTE: out.append(ESCAPED_DQ); break;
            case NEWLINE: out.append(ESCAPED_NL); break;
            case CARRIAGE_RETURN: out.append(ESCAPED_CR); break;
            case TAB_CHAR: out.append(ESCAPED_TAB); break;
            case DOLLAR_SIGN: out.append(ESCAPED_DOLLAR); break;
            default: out.push_back(c); break;
        }
    }
    out.push_back(DOUBLE_QUOTE);
    return out;
}

}  // namespace str
