// Loading the Nix grammar: the process-wide language, found once by the
// grammar loader and checked before anything parses with it.
#pragma once

#include <tree_sitter/api.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velm/_intern/dlopen_parser.hpp"
#include "velm/cpp_tree_sitter.hpp"
#include "velm/nix/ast_symbols.hpp"

namespace Velm::Nix {

// Recorded by the build: the grammar shared object (relative to the module's
// directory in an extension module, absolute in a program run in the build
// tree) and the reader header (the start of the upward search for a libs
// directory).
#ifdef VELM_NIX_GRAMMAR_PATH
inline constexpr const char* NIX_GRAMMAR_PATH = VELM_NIX_GRAMMAR_PATH;
#else
inline constexpr const char* NIX_GRAMMAR_PATH = nullptr;
#endif
#ifdef VELM_NIX_READER_HEADER_PATH
inline constexpr const char* NIX_READER_HEADER_PATH = VELM_NIX_READER_HEADER_PATH;
#else
inline constexpr const char* NIX_READER_HEADER_PATH = nullptr;
#endif

inline constexpr const char* NIX_GRAMMAR_SYMBOL = "tree_sitter_nix";

struct GrammarKind {
    std::uint16_t symbol;
    std::string_view name;
};

// The node kinds the reader identifies by number, with the names the grammar gives them.
inline constexpr std::array<GrammarKind, 11> NIX_GRAMMAR_KINDS = {{
    {sym::OPEN_SET, "{"},
    {sym::IDENTIFIER, "identifier"},
    {sym::OPEN_LIST, "["},
    {sym::INTEGER, "integer"},
    {sym::FLOAT, "float"},
    {sym::COMMENT, "comment"},
    {sym::ATTRSET, "attrset"},
    {sym::BINDING, "binding"},
    {sym::LIST, "list"},
    {sym::STRING, "string"},
    {sym::BOOLEAN, "boolean"},
}};
inline constexpr std::array<std::string_view, 2> NIX_GRAMMAR_FIELDS = {"path", "value"};

inline std::optional<TreeSitter::Language> cached_lang;

// Refuses a language the reader could not use: none at all, an ABI the linked
// runtime cannot load, or a grammar whose kinds are numbered differently
// (another Nix grammar would parse, and then be misread node by node).
// `origin` names the grammar file in the message.
inline void check_nix_language(const TSLanguage* language, const std::string& origin) {
    if (language == nullptr) {
        throw std::runtime_error("velm: " + std::string(NIX_GRAMMAR_SYMBOL) + " in '" + origin +
                                 "' returned no language");
    }
#if TREE_SITTER_LANGUAGE_VERSION >= 15
    const std::uint32_t abi = ts_language_abi_version(language);
#else
    const std::uint32_t abi = ts_language_version(language);
#endif
    if (abi < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION || abi > TREE_SITTER_LANGUAGE_VERSION) {
        throw std::runtime_error("velm: Nix grammar '" + origin + "' has language ABI version " + std::to_string(abi) +
                                 ", but the linked tree-sitter runtime loads versions " +
                                 std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) + " to " +
                                 std::to_string(TREE_SITTER_LANGUAGE_VERSION));
    }
    const std::string not_ours = "velm: '" + origin + "' is not the Nix grammar this reader was built for: ";
    const std::uint32_t symbol_count = ts_language_symbol_count(language);
    for (const auto& kind : NIX_GRAMMAR_KINDS) {
        const char* name = kind.symbol < symbol_count ? ts_language_symbol_name(language, kind.symbol) : nullptr;
        if (name == nullptr || kind.name != name) {
            throw std::runtime_error(not_ours + "symbol " + std::to_string(kind.symbol) + " is " +
                                     (name == nullptr ? std::string("missing") : "'" + std::string(name) + "'") +
                                     ", expected '" + std::string(kind.name) + "'");
        }
    }
    for (const auto field : NIX_GRAMMAR_FIELDS) {
        if (ts_language_field_id_for_name(language, field.data(), static_cast<std::uint32_t>(field.size())) == 0) {
            throw std::runtime_error(not_ours + "it has no field '" + std::string(field) + "'");
        }
    }
}

// The Nix language for this process: the cached one if any, else the grammar
// found by the loader (`so_path`, when given, is tried before the recorded
// path). A failure leaves the cache empty so a later call searches again.
inline TreeSitter::Language load_nix_language(const char* so_path = nullptr) {
    if (cached_lang) {
        return *cached_lang;
    }
    const Internal::TSLangFn fn =
        Internal::dlopen_parser_with_recovery(NIX_GRAMMAR_SYMBOL, NIX_GRAMMAR_PATH, so_path, NIX_READER_HEADER_PATH);
    const TSLanguage* language = fn();
    check_nix_language(language, Internal::library_path_of(fn));
    cached_lang.emplace(language);
    return *cached_lang;
}

}  // namespace Velm::Nix
