// Finds a tree-sitter grammar shared object at run time, opens it and looks up
// the function that returns its language.
#pragma once

#include <dlfcn.h>
#include <elf.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "velm/file_io/ops.hpp"

namespace Velm::Internal {

using TSLangFn = const TSLanguage* (*)();

// Absolute path of this header, recorded by the build. Its library root (four
// levels up) is where an installed copy keeps its libs directory.
#ifdef VELM_LOADER_HEADER_PATH
inline constexpr const char* LOADER_HEADER_PATH = VELM_LOADER_HEADER_PATH;
#else
inline constexpr const char* LOADER_HEADER_PATH = nullptr;
#endif

inline constexpr int LIBS_SEARCH_LEVELS = 6;
inline constexpr std::size_t WARNING_TABLE_SIZE = 8;

inline constexpr const char* ISOLATION_WARNING =
    "[velm] WARNING: baked parser path no longer exists:\n"
    "       %s\n"
    "       This usually means velm was built inside an isolated build env\n"
    "       (pip/uv default) and the source tree has been cleaned up since.\n"
    "       Recovering by searching velm's installed libs/ directory.\n"
    "       To avoid this entirely, rebuild with:  uv pip install --no-build-isolation ...\n";

// The flag that says whether the warning for `symbol_name` was printed. The
// first 8 distinct names get a flag each; later names share one. Names are
// compared by text, and the pointer is kept, so it must live for the process.
inline std::atomic_flag& warning_emitted_for(const char* symbol_name) noexcept {
    struct Entry {
        // Atomic because a slot is claimed (count) before its name is stored:
        // a concurrent reader may see the slot while the name is still null.
        std::atomic<const char*> name{nullptr};
        std::atomic_flag flag;
    };
    struct Registry {
        Entry entries[WARNING_TABLE_SIZE];
        std::atomic<std::size_t> count{0};
        std::atomic_flag overflow;
    };
    static Registry registry;

    const std::size_t seen = registry.count.load(std::memory_order_acquire);
    const std::size_t limit = seen < WARNING_TABLE_SIZE ? seen : WARNING_TABLE_SIZE;
    for (std::size_t i = 0; i < limit; ++i) {
        const char* name = registry.entries[i].name.load(std::memory_order_acquire);
        if (name != nullptr && std::strcmp(name, symbol_name) == 0) {
            return registry.entries[i].flag;
        }
    }
    const std::size_t idx = registry.count.fetch_add(1, std::memory_order_acq_rel);
    if (idx >= WARNING_TABLE_SIZE) {
        return registry.overflow;
    }
    registry.entries[idx].name.store(symbol_name, std::memory_order_release);
    return registry.entries[idx].flag;
}

inline void emit_isolation_warning_once(const char* symbol_name, const char* baked_path) noexcept {
    if (!warning_emitted_for(symbol_name).test_and_set()) {
        std::fprintf(stderr, ISOLATION_WARNING, baked_path != nullptr ? baked_path : "");
    }
}

// The libs directory of a library root: first the root this header was built
// from, then the nearest "libs" entry above `source_file`, checking at most
// `max_levels` directories. Empty when there is none.
inline pathlib::Path find_velm_libs_dir(const pathlib::Path& source_file, int max_levels,
                                        const pathlib::Path& loader_header = LOADER_HEADER_PATH) {
    if (!loader_header.empty()) {
        const auto lucky_shot = loader_header.parent().parent().parent().parent() / "libs";
        if (lucky_shot.is_dir()) {
            return lucky_shot;
        }
    }
    if (source_file.empty()) {
        return {};
    }
    auto dir = source_file.parent();
    for (int level = 0; level < max_levels; ++level) {
        auto candidate = dir / "libs";
        if (candidate.exists()) {
            return candidate;
        }
        if (!dir.has_parent()) {
            break;
        }
        dir = dir.parent();
    }
    return {};
}

namespace {
// Internal linkage: every shared object that compiles this header has its
// own, so its address tells which object the loader is running from.
const char MODULE_ANCHOR = 0;
}  // namespace

// The directory of the shared object (normally the Python extension module)
// that this loader was compiled into. Empty when unknown; a relative object
// path (a program started by a relative name) is not trusted.
inline pathlib::Path module_dir() {
    Dl_info info{};
    if (dladdr(&MODULE_ANCHOR, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] != '/') {
        return {};
    }
    return pathlib::Path(info.dli_fname).parent();
}

// The libs directory beside that shared object: where an installed package
// keeps its grammar.
inline pathlib::Path module_libs_dir() {
    const auto dir = module_dir();
    return dir.empty() ? dir : dir / "libs";
}

// A recorded grammar path as a file: an absolute path stays as it is; a
// relative one names a file beside the module, wherever the package was
// installed or copied to. Empty when the module's directory is unknown,
// rather than a path the current directory would decide.
inline pathlib::Path resolve_recorded_path(const char* recorded) {
    const pathlib::Path path(recorded);
    if (path.empty() || path.fs_path().is_absolute()) {
        return path;
    }
    const auto dir = module_dir();
    return dir.empty() ? dir : dir / path;
}

// The file a loaded function comes from, for messages; "?" when unknown.
inline std::string library_path_of(TSLangFn fn) {
    void* address = nullptr;
    static_assert(sizeof address == sizeof fn);
    std::memcpy(&address, &fn, sizeof address);
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
        return "?";
    }
    return info.dli_fname;
}

// Whether every segment a 64-bit ELF file declares lies inside the file. The
// dynamic loader maps segments by their declared extent, so a truncated
// library (an interrupted copy) kills the process with SIGBUS inside dlopen
// instead of failing. Anything that is not such a file is left to dlopen,
// which refuses it cleanly.
inline bool elf_segments_within_file(const pathlib::Path& path) {
    std::ifstream in(path.fs_path(), std::ios::binary | std::ios::ate);
    if (!in) return true;
    const std::streamoff end = in.tellg();
    Elf64_Ehdr header{};
    if (end < static_cast<std::streamoff>(sizeof header) || !in.seekg(0) ||
        !in.read(reinterpret_cast<char*>(&header), sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
        return true;
    }
    const auto size = static_cast<std::uint64_t>(end);
    const auto within = [size](std::uint64_t offset, std::uint64_t length) {
        return offset <= size && length <= size - offset;
    };
    if (header.e_phentsize != sizeof(Elf64_Phdr) ||
        !within(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr))) {
        return false;
    }
    in.seekg(static_cast<std::streamoff>(header.e_phoff));
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) return false;
        if (!within(segment.p_offset, segment.p_filesz)) return false;
    }
    return true;
}

inline TSLangFn as_lang_fn(void* symbol) noexcept {
    TSLangFn fn = nullptr;
    static_assert(sizeof fn == sizeof symbol);
    std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
}

// Finds `symbol_name` in, in order: the running process; `user_override_path`;
// `baked_path`, absolute or relative to the module's directory (warning once
// when that file is gone); the file named by the environment variable called
// `symbol_name`; the baked file name in the libs directory found from
// `header_file`; the same name in the libs directory beside the module this
// loader is compiled into. Any path may be null. Opened libraries stay loaded
// for the life of the process.
inline TSLangFn dlopen_parser_with_recovery(const char* symbol_name, const char* baked_path,
                                            const char* user_override_path, const char* header_file) {
    if (symbol_name == nullptr || symbol_name[0] == '\0') {
        throw std::invalid_argument("velm: no tree-sitter parser symbol name given");
    }
    if (void* in_process = dlsym(RTLD_DEFAULT, symbol_name)) {
        return as_lang_fn(in_process);
    }

    std::vector<std::string> tried;
    auto try_path = [&](const pathlib::Path& path) -> TSLangFn {
        if (path.empty()) {
            return nullptr;
        }
        tried.push_back(path.string());
        if (!path.exists() || !elf_segments_within_file(path)) {
            return nullptr;
        }
        void* handle = dlopen(path.c_str(), RTLD_LAZY);
        if (handle == nullptr) {
            return nullptr;
        }
        return as_lang_fn(dlsym(handle, symbol_name));
    };

    if (user_override_path != nullptr) {
        if (auto fn = try_path(user_override_path)) {
            return fn;
        }
    }
    if (baked_path != nullptr) {
        const auto baked = resolve_recorded_path(baked_path);
        if (auto fn = try_path(baked)) {
            return fn;
        }
        if (!baked.empty() && !baked.exists()) {
            emit_isolation_warning_once(symbol_name, baked.c_str());
        }
    }
    if (const char* from_env = std::getenv(symbol_name)) {
        if (auto fn = try_path(from_env)) {
            return fn;
        }
    }
    if (baked_path != nullptr) {
        const auto file_name = pathlib::Path(baked_path).filename();
        const auto libs = find_velm_libs_dir(pathlib::Path(header_file), LIBS_SEARCH_LEVELS);
        if (!libs.empty()) {
            if (auto fn = try_path(libs / file_name)) {
                return fn;
            }
        }
        const auto module_libs = module_libs_dir();
        if (!module_libs.empty()) {
            const auto candidate = module_libs / file_name;
            if (std::find(tried.begin(), tried.end(), candidate.string()) == tried.end()) {
                if (auto fn = try_path(candidate)) {
                    return fn;
                }
            }
        }
    }

    std::string message = "velm: failed to load tree-sitter parser symbol '";
    message += symbol_name;
    message += "'. Tried:";
    if (tried.empty()) {
        message += " (no candidates \xE2\x80\x94 set VELM_<NAME>_PARSER_SO or rebuild velm)";
    }
    for (const auto& path : tried) {
        message += "\n  - ";
        message += path;
    }
    throw std::runtime_error(message);
}

}  // namespace Velm::Internal
