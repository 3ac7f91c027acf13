// The grammar loader, the Nix grammar as the reader sees it, and the
// tree-sitter wrapper.
//
// This file is built three times (cmake/nix_grammar.cmake): as the test
// program, as a stand-in grammar that exports tree_sitter_nix but is not ours,
// and as a stand-in extension module that records its grammar beside itself,
// as nix_ext does, and header paths that are gone.

#if defined(VELM_TEST_FAKE_GRAMMAR)

#include <cstdlib>
#include <cstring>

#include "tree_sitter/parser.h"

namespace {

// Our names up to the last kind the reader relies on.
const char* const NIX_NAMES[] = {
    "end",         "{",      "}",       "=",        ";",    ".",      "identifier", "[",       "]",
    "\"",          "true",   "false",   "integer",  "float", "''",    "_string_tail", "_indented_string_tail",
    "comment",     "source_file", "attrset", "binding", "attrpath", "list", "string", "boolean",
};
// The table has 25 entries, numbered 0 to 24, and the position of a name is its symbol number:
// "integer" is 12, "comment" 17, "string" 23. Later tests use these numbers directly, so inserting
// or reordering a name shifts their meaning.
constexpr unsigned NAME_COUNT = sizeof NIX_NAMES / sizeof NIX_NAMES[0];
// A writable copy of the name table, because NIX_NAMES is const and one entry has to differ.
const char* foreign_names[NAME_COUNT];
// Tree-sitter field ids start at 1, so slot 0 is a null placeholder and field_count is 2, not 3.
const char* const NIX_FIELDS[] = {nullptr, "path", "value"};
const char* const OTHER_FIELDS[] = {nullptr, "attrpath", "expression"};
// Static storage, because the function below returns a pointer to it and the caller keeps using it
// after the call.
TSLanguage language;

bool is(const char* kind, const char* expected) { return std::strcmp(kind, expected) == 0; }

}  // namespace

// VELM_TEST_FAKE_KIND picks the defect: "null", "abi-new", "abi-old", "short",
// "fields"; anything else is a grammar that numbers its kinds differently.
extern "C" __attribute__((visibility("default"))) const TSLanguage* tree_sitter_nix(void) {
    // The variable is read on every call, so a test can choose the defect with setenv just before
    // loading. An unset variable becomes "", which matches no named defect and gives the
    // renumbered grammar.
    const char* kind = std::getenv("VELM_TEST_FAKE_KIND");
    kind = kind == nullptr ? "" : kind;
    if (is(kind, "null")) {
        return nullptr;
    }
    std::memcpy(foreign_names, NIX_NAMES, sizeof NIX_NAMES);
    // Position 23 is where NIX_NAMES has "string", so a check that compares names by number stops
    // here and reports 23.
    foreign_names[23] = "string_literal";
    // Everything not assigned below stays zero, including the parse tables. This language can be
    // inspected for version, names and fields, but it cannot parse.
    language = TSLanguage{};
    // 99 and 12 are the versions the expected messages quote. The other kinds get 14, so that they
    // pass the version check and reach the defect they are meant to show.
    language.abi_version = is(kind, "abi-new") ? 99 : is(kind, "abi-old") ? 12 : 14;
    // With 12 symbols the valid numbers are 0 to 11, so the first name missing is number 12,
    // "integer".
    language.symbol_count = is(kind, "short") ? 12 : NAME_COUNT;
    language.field_count = 2;
    // The kinds that test something else keep the correct names, so that a name mismatch cannot
    // hide the defect under test.
    language.symbol_names = is(kind, "abi-new") || is(kind, "abi-old") || is(kind, "short") || is(kind, "fields")
                                ? NIX_NAMES
                                : foreign_names;
    language.field_names = is(kind, "fields") ? OTHER_FIELDS : NIX_FIELDS;
    return &language;
}

#elif defined(VELM_TEST_EXTENSION_MODULE)

#include <cstddef>
#include <cstdio>
#include <exception>

#include "velm/cpp_tree_sitter.hpp"
#include "velm/nix/language.hpp"
#include "velm/nix/reader.hpp"

// What nix_ext does at import: load the language, then parse with it.
extern "C" __attribute__((visibility("default"))) int velm_test_module_load(char* out, std::size_t size) {
    // Exceptions are turned into a message and a return code here, because the caller reaches this
    // function through a C function pointer from dlsym. snprintf cuts a long message to `size` and
    // still ends it with a zero.
    try {
        // A new parser is made on each call, but the language comes from the cache inside this
        // module once a load has succeeded. After a failed load the next call searches again.
        const Velm::TreeSitter::Parser parser(Velm::Nix::load_nix_language());
        const auto tree = parser.parseString("{ a = [ 1 ]; }");
        std::snprintf(out, size, "parsed, error=%d", tree.hasError() ? 1 : 0);
        return 0;
    } catch (const std::exception& e) {
        std::snprintf(out, size, "%s", e.what());
        return 1;
    }
}

// Gives the path compiled into this module, which may differ from the one compiled into the test
// program that loads it.
extern "C" __attribute__((visibility("default"))) const char* velm_test_module_grammar_path() {
    return Velm::Nix::NIX_GRAMMAR_PATH;
}

#else

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velm/_intern/dlopen_parser.hpp"
#include "velm/cpp_tree_sitter.hpp"
#include "velm/file_io/ops.hpp"
#include "velm/nix/language.hpp"
#include "velm/nix/reader.hpp"

namespace {

namespace fs = std::filesystem;
using Velm::pathlib::Path;

const std::string REAL_GRAMMAR = VELM_NIX_GRAMMAR_PATH;
const std::string FAKE_GRAMMAR = VELM_TEST_FAKE_GRAMMAR_PATH;
const std::string EXTENSION_MODULE = VELM_TEST_MODULE_PATH;
// Built from REAL_GRAMMAR, so it must stay below it: within one source file, globals of this sort
// are initialised in order of definition.
const std::string GRAMMAR_FILE = fs::path(REAL_GRAMMAR).filename().string();

// A fresh directory for one test, removed with its contents when the object goes out of scope.
// Children made by run_in_child inherit a copy of the object but leave through _exit, so they
// never run the destructor and the directory stays in place for the parent.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velm-loader-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, which is why the pattern is a mutable
        // string and is read back afterwards.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    // Not copyable, since two owners would both delete the same directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        // The overload with an error code is used so that a failed removal cannot throw out of a
        // destructor.
        fs::remove_all(path_, ignored);
    }

    [[nodiscard]] const fs::path& path() const noexcept { return path_; }

    // Creates the parent directories of `relative` and returns its full path.
    [[nodiscard]] fs::path place(const fs::path& relative) const {
        // Only the parent directories are created, never the last component. Tests rely on this to
        // name a header that does not exist, and existing directories are no error.
        const auto full = path_ / relative;
        fs::create_directories(full.parent_path());
        return full;
    }

    // Makes a real copy rather than a link, so that each candidate is a library file of its own
    // and the path printed by run_loader tells which one was chosen. copy_file throws if the
    // target exists, so a relative path can be used once per TempDir.
    fs::path copy_grammar(const fs::path& relative) const {
        const auto full = place(relative);
        fs::copy_file(REAL_GRAMMAR, full);
        return full;
    }

    fs::path write_file(const fs::path& relative, std::string_view text) const {
        const auto full = place(relative);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is handed out.
        std::ofstream(full) << text;
        return full;
    }

private:
    fs::path path_;
};

struct ChildResult {
    int status = -1;  // exit code; -1 when the child did not exit normally
    std::string out;
    std::string err;
};

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Starts with a rewind because parent and child share one file offset after fork, and the child's
// writes have left it at the end. 5000 bytes, for example, arrive as chunks of 4096 and 904, and
// then a read of 0 ends the loop.
std::string read_all(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, n);
    }
    return text;
}

// Runs `body` in a forked child with its own copy of every process-wide
// state (language cache, warning flags, environment, loaded libraries) and
// returns its exit code and what it wrote to stdout and stderr. The child
// starts with an empty language cache even when tests in this process have
// filled it; nothing in this process warns, so the warning flags start clear.
template <class Body>
ChildResult run_in_child(Body body) {
    // Files are used instead of pipes so that the child can write any amount while the parent only
    // waits. With a pipe, a full buffer would block the child and waitpid would never return.
    File out(std::tmpfile(), &std::fclose);
    File err(std::tmpfile(), &std::fclose);
    if (!out || !err) {
        throw std::runtime_error("tmpfile failed");
    }
    // Empties the stdio buffers before the fork. Text still pending would otherwise be copied into
    // the child, flushed there into the captured file, and break the exact comparisons.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // Without this reset a language loaded by an earlier test would be returned at once, and
        // neither the path argument nor the search would have any effect in the child.
        Velm::Nix::cached_lang.reset();
        // Redirecting the descriptors, not just the stdio streams, also catches output written
        // directly to descriptors 1 and 2.
        dup2(fileno(out.get()), STDOUT_FILENO);
        dup2(fileno(err.get()), STDERR_FILENO);
        int code = 0;
        // An exception must not leave this block: it would unwind into the test framework inside
        // the child, which would then carry on as a second test run. The text goes to the captured
        // output and 101 marks the case.
        try {
            code = body();
        } catch (const std::exception& e) {
            std::printf("uncaught: %s", e.what());
            code = 101;
        }
        // _exit does not flush stdio, so it is done by hand. _exit rather than exit keeps the
        // child from running exit handlers and destructors that belong to the parent.
        std::fflush(nullptr);
        _exit(code);
    }
    int wstatus = 0;
    // The parent reads the files only after this returns, so the output is complete.
    waitpid(pid, &wstatus, 0);
    ChildResult result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.out = read_all(out.get());
    result.err = read_all(err.get());
    return result;
}

// The text is compared in full, so a change to the wording or indentation of the loader's warning
// has to be repeated here. Equality with one copy of it also proves that it was printed exactly
// once.
std::string isolation_warning(const std::string& baked) {
    return "[velm] WARNING: baked parser path no longer exists:\n"
           "       " + baked + "\n"
           "       This usually means velm was built inside an isolated build env\n"
           "       (pip/uv default) and the source tree has been cleaned up since.\n"
           "       Recovering by searching velm's installed libs/ directory.\n"
           "       To avoid this entirely, rebuild with:  uv pip install --no-build-isolation ...\n";
}

// With tried = {"/a", "/b"} the result is the heading followed by "\n  - /a\n  - /b", without a
// final newline. The order of `tried` is therefore the expected search order. An empty search has
// a different ending, spelled out in VariableSetEmptyOrMissing.
std::string load_failure(const std::string& symbol, const std::vector<std::string>& tried) {
    std::string message = "velm: failed to load tree-sitter parser symbol '" + symbol + "'. Tried:";
    for (const auto& path : tried) {
        message += "\n  - " + path;
    }
    return message;
}

// The last candidate when a baked path is given: the grammar's file name in
// the libs directory beside the program that runs the loader (this test).
std::vector<std::string> with_module_candidate(std::vector<std::string> tried) {
    // Whether that directory is found depends on where the test program was built, so the
    // expectation asks the loader's own helper instead of assuming an answer.
    const auto libs = Velm::Internal::module_libs_dir();
    if (!libs.empty()) {
        tried.push_back((libs / GRAMMAR_FILE).string());
    }
    return tried;
}

// Describes one scenario for run_loader. The optional members keep "not given" (null pointer or
// unset variable) apart from "given but empty", a difference some tests depend on.
struct LoaderCall {
    std::string symbol = "tree_sitter_nix";
    std::optional<std::string> baked;
    std::optional<std::string> override_path;
    std::optional<std::string> header;
    std::optional<std::string> env;  // value of the variable named `symbol`
    std::string preload_global;      // a library loaded with global visibility first
    std::string cwd;                 // the child's working directory, when set
    int calls = 1;
};

// The pointer is borrowed from `text` and is valid only while that optional lives unchanged. An
// engaged but empty string gives a pointer to "", not null.
const char* c_str_or_null(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// One line per call on stdout: "found <file>" or "error: <message>".
ChildResult run_loader(const LoaderCall& call) {
    return run_in_child([&call] {
        // Cleared first, so that a value inherited from the developer's shell cannot supply a
        // candidate the test did not ask for.
        unsetenv(call.symbol.c_str());
        if (call.env) {
            setenv(call.symbol.c_str(), call.env->c_str(), 1);
        }
        // RTLD_GLOBAL makes the library's symbols visible to lookups across the whole process. A
        // failed setup step returns 2 here or 3 below, before anything is printed, so it cannot
        // pass for a loader result.
        if (!call.preload_global.empty() && dlopen(call.preload_global.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
            return 2;
        }
        if (!call.cwd.empty() && chdir(call.cwd.c_str()) != 0) {
            return 3;
        }
        for (int i = 0; i < call.calls; ++i) {
            try {
                const auto fn = Velm::Internal::dlopen_parser_with_recovery(
                    call.symbol.c_str(), c_str_or_null(call.baked), c_str_or_null(call.override_path),
                    c_str_or_null(call.header));
                // Prints the file that the returned function really lives in, so the tests see
                // which candidate won and not merely that one did.
                std::printf("found %s\n", Velm::Internal::library_path_of(fn).c_str());
            } catch (const fs::filesystem_error&) {
                // This type derives from std::exception, so its handler has to come first. Only a
                // fixed text is printed because the message itself varies between systems.
                std::printf("file-system error\n");
            } catch (const std::exception& e) {
                std::printf("error: %s\n", e.what());
            }
        }
        return 0;
    });
}

// Each line gets its own newline: repeat("x", 2) is "x\nx\n", which matches the output of two
// calls in run_loader.
std::string repeat(const std::string& line, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += line + "\n";
    }
    return text;
}

// ---------------------------------------------------------------- paths

TEST(PathOps, LexicalOperations) {
    // The root is its own parent, so a loop climbing upwards must stop on has_parent; waiting for
    // an empty path would never end.
    EXPECT_EQ(Path("/").parent().string(), "/");
    EXPECT_FALSE(Path("/").has_parent());
    EXPECT_EQ(Path("/a/b").parent().string(), "/a");
    EXPECT_TRUE(Path("/a").has_parent());
    EXPECT_FALSE(Path("a").has_parent());
    EXPECT_EQ(Path("/a/lib.so").filename().string(), "lib.so");
    // A trailing slash means an empty file name, as in std::filesystem.
    EXPECT_EQ(Path("/a/").filename().string(), "");
    EXPECT_EQ((Path("/a") / "libs").string(), "/a/libs");
    // A null pointer becomes an empty path, which lets optional C strings be wrapped without a
    // test beforehand.
    EXPECT_TRUE(Path(static_cast<const char*>(nullptr)).empty());
}

TEST(PathOps, ExistenceFollowsLinksAndReportsOtherErrors) {
    const TempDir tmp;
    const auto file = tmp.write_file("f.txt", "x");
    fs::create_symlink(tmp.path() / "missing", tmp.path() / "dangling");
    fs::create_symlink(file, tmp.path() / "to-file");

    EXPECT_TRUE(Path(tmp.path()).exists());
    EXPECT_TRUE(Path(tmp.path()).is_dir());
    EXPECT_TRUE(static_cast<bool>(Path(file)));
    EXPECT_FALSE(Path(file).is_dir());
    EXPECT_TRUE(Path(tmp.path() / "to-file").exists());
    // The link itself is there, but its target is not. Existence is judged at the target, so the
    // answer is false.
    EXPECT_FALSE(Path(tmp.path() / "dangling").exists());
    EXPECT_FALSE(Path(tmp.path() / "missing").exists());
    // Looking below a regular file fails with "not a directory", which counts as missing and not
    // as an error.
    EXPECT_FALSE(Path(file / "below-a-file").exists());
    EXPECT_FALSE(Path("").exists());
    // A name longer than the system allows is an error, not "missing".
    EXPECT_THROW((void)Path(tmp.path() / std::string(300, 'n')).exists(), fs::filesystem_error);
}

// ---------------------------------------------------------------- libs search

TEST(FindVelmLibsDir, UpwardSearchHonoursLevelLimit) {
    const TempDir tmp;
    // Counting starts at the header's own directory: level 1 is d6, level 6 is d1 and level 7 is
    // the temporary directory itself. The header file is never created.
    const auto source = tmp.place("d1/d2/d3/d4/d5/d6/reader.hpp");
    const Path no_lucky_shot;

    EXPECT_TRUE(Velm::Internal::find_velm_libs_dir(source, 6, no_lucky_shot).empty());

    fs::create_directories(tmp.path() / "libs");  // seventh directory up
    EXPECT_TRUE(Velm::Internal::find_velm_libs_dir(source, 6, no_lucky_shot).empty());
    EXPECT_EQ(Velm::Internal::find_velm_libs_dir(source, 7, no_lucky_shot).fs_path(), tmp.path() / "libs");

    fs::create_directories(tmp.path() / "d1/libs");  // sixth
    EXPECT_EQ(Velm::Internal::find_velm_libs_dir(source, 6, no_lucky_shot).fs_path(), tmp.path() / "d1/libs");
    // Five levels end at d2, one short of the libs directory in d1.
    EXPECT_TRUE(Velm::Internal::find_velm_libs_dir(source, 5, no_lucky_shot).empty());

    fs::create_directories(tmp.path() / "d1/d2/d3/d4/d5/d6/libs");  // first: the nearest wins
    EXPECT_EQ(Velm::Internal::find_velm_libs_dir(source, 6, no_lucky_shot).fs_path(),
              tmp.path() / "d1/d2/d3/d4/d5/d6/libs");
    // A limit of 0 switches the upward search off, even with a libs directory right beside the
    // header.
    EXPECT_TRUE(Velm::Internal::find_velm_libs_dir(source, 0, no_lucky_shot).empty());
}

// The climb tests only for existence, so a regular file named libs ends it. From
// root/include/velm/nix the levels are nix, velm, include and root, which makes this a match at
// level 4.
TEST(FindVelmLibsDir, UpwardSearchAcceptsAnyEntryNamedLibs) {
    const TempDir tmp;
    const auto source = tmp.place("root/include/velm/nix/reader.hpp");
    const auto libs_file = tmp.write_file("root/libs", "not a directory");
    EXPECT_EQ(Velm::Internal::find_velm_libs_dir(source, 6, Path()).fs_path(), libs_file);
}

TEST(FindVelmLibsDir, DirectGuessComesFirstAndMustBeADirectory) {
    const TempDir tmp;
    const auto source = tmp.place("src/include/velm/nix/reader.hpp");
    fs::create_directories(tmp.path() / "src/include/libs");
    const auto loader_header = tmp.place("installed/include/velm/_intern/dlopen_parser.hpp");

    // The direct guess is the libs entry beside the include directory that holds the loader
    // header. Here it is a file, so it is passed over and the climb from `source` finds
    // src/include/libs at level 3.
    tmp.write_file("installed/libs", "a file is no libs directory here");
    EXPECT_EQ(Velm::Internal::find_velm_libs_dir(source, 6, loader_header).fs_path(), tmp.path() / "src/include/libs");

    fs::remove(tmp.path() / "installed/libs");
    fs::create_directories(tmp.path() / "installed/libs");
    EXPECT_EQ(Velm::Internal::find_velm_libs_dir(source, 6, loader_header).fs_path(), tmp.path() / "installed/libs");
    // The level limit governs only the climb; the direct guess is made even when it is 0.
    EXPECT_EQ(Velm::Internal::find_velm_libs_dir(source, 0, loader_header).fs_path(), tmp.path() / "installed/libs");
}

TEST(FindVelmLibsDir, StopsAtTheFileSystemRoot) {
    const Path root_libs("/libs");
    const auto found = Velm::Internal::find_velm_libs_dir(Path("/velm-no-such-header.hpp"), 6, Path());
    // The header lies directly under the root, so one level is looked at and the search ends
    // although 6 are allowed. A machine may really have /libs, hence the two possible answers.
    EXPECT_EQ(found.string(), root_libs.exists() ? "/libs" : "");
}

// ---------------------------------------------------------------- warning registry

TEST(WarningRegistry, SameTextSharesOneFlag) {
    const auto run = run_in_child([] {
        // Separate arrays guarantee different addresses for equal text, which literals would not,
        // as the compiler may merge them. The flag must therefore be found by content, not by
        // pointer.
        static char first[] = "tree_sitter_nix";
        static char second[] = "tree_sitter_nix";
        static char other[] = "tree_sitter_json";
        auto& a = Velm::Internal::warning_emitted_for(first);
        auto& b = Velm::Internal::warning_emitted_for(second);
        auto& c = Velm::Internal::warning_emitted_for(other);
        std::printf("same=%d other=%d", &a == &b, &a == &c);
        return 0;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "same=1 other=0");
}

TEST(WarningRegistry, NineNamesGiveEightFlagsAndTheSharedOne) {
    const auto run = run_in_child([] {
        static const char* const names[] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"};
        // A set of addresses, so a size of 8 means that the first eight names got eight different
        // flags.
        std::set<const std::atomic_flag*> own;
        for (int i = 0; i < 8; ++i) {
            own.insert(&Velm::Internal::warning_emitted_for(names[i]));
        }
        const auto* ninth = &Velm::Internal::warning_emitted_for(names[8]);
        const auto* tenth = &Velm::Internal::warning_emitted_for(names[9]);
        // Looks up an early name again after the table has overflowed: it must still get its own
        // flag and not the shared one.
        const bool stable = &Velm::Internal::warning_emitted_for("n3") == &Velm::Internal::warning_emitted_for(names[3]);
        std::printf("own=%zu ninth_own=%d shared=%d stable=%d", own.size(), own.count(ninth) == 1 ? 1 : 0,
                    ninth == tenth ? 1 : 0, stable ? 1 : 0);
        // Only the first overflowing name to warn prints.
        Velm::Internal::emit_isolation_warning_once(names[8], "/gone/ninth.so");
        // Stays silent because n8 has already set the flag that n9 shares with it.
        Velm::Internal::emit_isolation_warning_once(names[9], "/gone/tenth.so");
        return 0;
    });
    EXPECT_EQ(run.out, "own=8 ninth_own=0 shared=1 stable=1");
    EXPECT_EQ(run.err, isolation_warning("/gone/ninth.so"));
}

TEST(WarningRegistry, WarningIsPrintedOncePerName) {
    const auto run = run_in_child([] {
        Velm::Internal::emit_isolation_warning_once("tree_sitter_nix", "/gone/libtree-sitter-nix.so");
        // The flag belongs to the symbol, not to the path, so a different path under the same name
        // prints nothing.
        Velm::Internal::emit_isolation_warning_once("tree_sitter_nix", "/gone/again.so");
        Velm::Internal::emit_isolation_warning_once("tree_sitter_toml", "/gone/libtree-sitter-toml.so");
        return 0;
    });
    EXPECT_EQ(run.err, isolation_warning("/gone/libtree-sitter-nix.so") +
                           isolation_warning("/gone/libtree-sitter-toml.so"));
}

// ---------------------------------------------------------------- candidate order

TEST(DlopenParser, RecordedPathThatExistsIsUsedWithoutWarning) {
    const TempDir tmp;
    LoaderCall call;
    call.baked = REAL_GRAMMAR;
    // A loadable copy is offered through the variable as well, so the result shows that the
    // recorded path is preferred and not just that it works.
    call.env = tmp.copy_grammar("from-env/" + GRAMMAR_FILE).string();
    const auto run = run_loader(call);
    EXPECT_EQ(run.out, "found " + REAL_GRAMMAR + "\n");
    EXPECT_EQ(run.err, "");
}

TEST(DlopenParser, OverrideComesBeforeRecordedPath) {
    const TempDir tmp;
    const auto override_copy = tmp.copy_grammar("override/" + GRAMMAR_FILE).string();
    LoaderCall call;
    call.baked = REAL_GRAMMAR;
    call.override_path = override_copy;
    EXPECT_EQ(run_loader(call).out, "found " + override_copy + "\n");
}

TEST(DlopenParser, MissingRecordedPathWarnsOnceThenUsesVariable) {
    const TempDir tmp;
    const auto baked = (tmp.path() / "gone" / GRAMMAR_FILE).string();
    const auto from_env = tmp.copy_grammar("from-env/" + GRAMMAR_FILE).string();
    LoaderCall call;
    call.baked = baked;
    call.env = from_env;
    // The search runs anew on each call and must give the same answer, while the warning may
    // appear only at the first.
    call.calls = 3;
    const auto run = run_loader(call);
    EXPECT_EQ(run.out, repeat("found " + from_env, 3));
    EXPECT_EQ(run.err, isolation_warning(baked));
}

TEST(DlopenParser, MissingRecordedPathRecoversFromLibsAboveTheHeader) {
    const TempDir tmp;
    const auto baked = (tmp.path() / "build/libs" / GRAMMAR_FILE).string();
    const auto installed = tmp.copy_grammar("site/velm/libs/" + GRAMMAR_FILE).string();
    LoaderCall call;
    call.baked = baked;
    // The header path need not exist, since only its parent directories matter. Climbing nix,
    // velm, include and site/velm reaches site/velm/libs at level 4.
    call.header = (tmp.path() / "site/velm/include/velm/nix/reader.hpp").string();
    call.calls = 2;
    const auto run = run_loader(call);
    EXPECT_EQ(run.out, repeat("found " + installed, 2));
    EXPECT_EQ(run.err, isolation_warning(baked));
}

TEST(DlopenParser, LibsEntryThatIsAFileIsTriedAndListed) {
    const TempDir tmp;
    const auto baked = (tmp.path() / "build/libs" / GRAMMAR_FILE).string();
    // The climb accepts this file as the libs entry, so the loader builds a candidate below it
    // that cannot be opened. It must appear in the list of attempts like any other failure.
    tmp.write_file("root/libs", "a regular file");
    LoaderCall call;
    call.baked = baked;
    call.header = (tmp.path() / "root/include/velm/nix/reader.hpp").string();
    const auto run = run_loader(call);
    const auto expected = load_failure(
        "tree_sitter_nix", with_module_candidate({baked, (tmp.path() / "root/libs" / GRAMMAR_FILE).string()}));
    EXPECT_EQ(run.out, "error: " + expected + "\n");
    EXPECT_EQ(run.err, isolation_warning(baked));
}

TEST(DlopenParser, MissingRecordedPathWithNothingElseListsIt) {
    const TempDir tmp;
    const auto baked = (tmp.path() / "gone" / GRAMMAR_FILE).string();
    LoaderCall call;
    call.baked = baked;
    // A variable that is set but empty adds no candidate; otherwise the list would hold an empty
    // entry.
    call.env = "";
    call.calls = 2;
    const auto run = run_loader(call);
    EXPECT_EQ(run.out, repeat("error: " + load_failure("tree_sitter_nix", with_module_candidate({baked})), 2));
    EXPECT_EQ(run.err, isolation_warning(baked));
}

TEST(DlopenParser, RelativeRecordedPathIsTakenBesideTheModuleNotTheWorkingDirectory) {
    const auto module_dir = Velm::Internal::module_dir();
    ASSERT_FALSE(module_dir.empty());
    const TempDir tmp;
    // Including the unique name of the temporary directory makes sure that no such path exists
    // beside the test program.
    const std::string relative = "libs-" + tmp.path().filename().string() + "/" + GRAMMAR_FILE;
    tmp.copy_grammar(relative);  // a decoy in the working directory, never to be opened
    LoaderCall gone;
    gone.baked = relative;
    gone.cwd = tmp.path().string();
    gone.calls = 2;
    const auto resolved = (module_dir / relative).string();
    auto run = run_loader(gone);
    EXPECT_EQ(run.out, repeat("error: " + load_failure("tree_sitter_nix", with_module_candidate({resolved})), 2));
    EXPECT_EQ(run.err, isolation_warning(resolved));

    LoaderCall found;
    // Computed from the text alone and may contain "..": from /b/tests to /b/libs/g.so it gives
    // ../libs/g.so. The expected result joins the two without normalising, as
    // /b/tests/../libs/g.so.
    found.baked = fs::path(REAL_GRAMMAR).lexically_relative(module_dir.fs_path()).string();
    found.cwd = tmp.path().string();
    // Guards the test itself: an absolute path here would pass without ever touching the relative
    // case.
    ASSERT_FALSE(fs::path(*found.baked).is_absolute());
    run = run_loader(found);
    EXPECT_EQ(run.out, "found " + (module_dir / *found.baked).string() + "\n");
    EXPECT_EQ(run.err, "");
}

TEST(DlopenParser, VariableSetEmptyOrMissing) {
    // The escapes are the UTF-8 bytes of a dash. A hex escape swallows every hex digit that
    // follows it, so the space after the last one is needed to end it.
    const std::string no_candidates =
        "velm: failed to load tree-sitter parser symbol 'tree_sitter_nix'. Tried: (no candidates \xE2\x80\x94 set "
        "VELM_<NAME>_PARSER_SO or rebuild velm)";
    // With no recorded path the libs directory beside the module is not tried either, so the list
    // is truly empty.
    LoaderCall unset;
    EXPECT_EQ(run_loader(unset).out, "error: " + no_candidates + "\n");

    LoaderCall empty;
    empty.env = "";
    EXPECT_EQ(run_loader(empty).out, "error: " + no_candidates + "\n");

    const TempDir tmp;
    LoaderCall missing;
    missing.env = (tmp.path() / "nowhere.so").string();
    const auto run = run_loader(missing);
    EXPECT_EQ(run.out, "error: " + load_failure("tree_sitter_nix", {*missing.env}) + "\n");
    // The warning concerns only a missing recorded path; a missing file named by the variable is
    // just listed.
    EXPECT_EQ(run.err, "");
}

TEST(DlopenParser, UnloadableFilesAndMissingSymbolsAreSkipped) {
    const TempDir tmp;
    // This candidate fails when it is opened, and the recorded one only at the symbol lookup. Both
    // must be listed in that order and the search must go on, without a warning because the
    // recorded file exists.
    const auto not_a_library = tmp.write_file("text.so", "plain text").string();
    LoaderCall call;
    call.symbol = "tree_sitter_elsewhere";
    call.override_path = not_a_library;
    call.baked = REAL_GRAMMAR;  // exists, but lacks the symbol
    const auto run = run_loader(call);
    EXPECT_EQ(run.out,
              "error: " + load_failure(call.symbol, with_module_candidate({not_a_library, REAL_GRAMMAR})) + "\n");
    EXPECT_EQ(run.err, "");
}

TEST(DlopenParser, SymbolAlreadyInTheProcessIsUsedFirst) {
    const TempDir tmp;
    LoaderCall call;
    // The other three candidates are all missing, so success can come only from the preloaded
    // library. The empty stderr shows that the process is searched before the recorded path is
    // checked.
    call.preload_global = REAL_GRAMMAR;
    call.baked = (tmp.path() / "gone" / GRAMMAR_FILE).string();
    call.override_path = (tmp.path() / "also-gone.so").string();
    call.env = (tmp.path() / "missing.so").string();
    const auto run = run_loader(call);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "found " + REAL_GRAMMAR + "\n");
    EXPECT_EQ(run.err, "");
}

TEST(DlopenParser, FileSystemErrorEndsTheSearch) {
    const TempDir tmp;
    LoaderCall call;
    // The 300-character component is too long for the system, so the existence check throws. The
    // good copy named by the variable is never reached, because the exception leaves the loader.
    call.baked = (tmp.path() / std::string(300, 'x') / GRAMMAR_FILE).string();
    call.env = tmp.copy_grammar(GRAMMAR_FILE).string();
    EXPECT_EQ(run_loader(call).out, "file-system error\n");
}

// ---------------------------------------------------------------- load_nix_language

TEST(LoadNixLanguage, LoadsTheRecordedGrammarOnceForTheProcess) {
    const auto run = run_in_child([] {
        const auto first = Velm::Nix::load_nix_language();
        // The path does not exist, yet the call succeeds: once a language is cached, the argument
        // is ignored.
        const auto second = Velm::Nix::load_nix_language("/no/such/grammar.so");
        std::printf("same=%d name23=%s", first.get() == second.get() ? 1 : 0,
                    ts_language_symbol_name(first.get(), 23));
        return 0;
    });
    EXPECT_EQ(run.out, "same=1 name23=string");
    EXPECT_EQ(run.err, "");
}

// `kind` is the value for VELM_TEST_FAKE_KIND and `message` the complete text of the expected
// exception.
struct ForeignCase {
    const char* kind;
    std::string message;
};

// Found by the test framework through argument-dependent lookup; without it a failing parameter
// would be shown as raw bytes.
void PrintTo(const ForeignCase& foreign, std::ostream* os) { *os << foreign.kind; }

class RefusesForeignGrammar : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(RefusesForeignGrammar, WithClearMessageAndCacheLeftEmpty) {
    const auto& param = GetParam();
    const auto run = run_in_child([&param] {
        // Set in the child only, so the choice of defect does not leak into other tests.
        setenv("VELM_TEST_FAKE_KIND", param.kind, 1);
        try {
            (void)Velm::Nix::load_nix_language(FAKE_GRAMMAR.c_str());
            std::printf("accepted\n");
        } catch (const std::runtime_error& e) {
            std::printf("error: %s\n", e.what());
        }
        // Had the refused language been cached, this call would return it. It also requires the
        // refused library's tree_sitter_nix to stay out of process-wide lookup, since a symbol
        // found there is used first.
        const auto language = Velm::Nix::load_nix_language();
        std::printf("then: %s\n", ts_language_symbol_name(language.get(), 23));
        return 0;
    });
    EXPECT_EQ(run.out, "error: " + param.message + "\nthen: string\n");
}

const std::string NOT_OURS = "velm: '" + FAKE_GRAMMAR + "' is not the Nix grammar this reader was built for: ";

INSTANTIATE_TEST_SUITE_P(
    Table, RefusesForeignGrammar,
    ::testing::Values(
        ForeignCase{"null", "velm: tree_sitter_nix in '" + FAKE_GRAMMAR + "' returned no language"},
        ForeignCase{"abi-new", "velm: Nix grammar '" + FAKE_GRAMMAR +
                                   "' has language ABI version 99, but the linked tree-sitter runtime loads versions " +
                                   std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) + " to " +
                                   std::to_string(TREE_SITTER_LANGUAGE_VERSION)},
        ForeignCase{"abi-old", "velm: Nix grammar '" + FAKE_GRAMMAR +
                                   "' has language ABI version 12, but the linked tree-sitter runtime loads versions " +
                                   std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) + " to " +
                                   std::to_string(TREE_SITTER_LANGUAGE_VERSION)},
        ForeignCase{"other-numbering", NOT_OURS + "symbol 23 is 'string_literal', expected 'string'"},
        ForeignCase{"short", NOT_OURS + "symbol 12 is missing, expected 'integer'"},
        ForeignCase{"fields", NOT_OURS + "it has no field 'path'"}),
    [](const ::testing::TestParamInfo<ForeignCase>& case_info) {
        // Test names may hold only letters, digits and underscores, so "abi-new" becomes
        // "abi_new".
        std::string name = case_info.param.kind;
        for (auto& c : name) {
            c = c == '-' ? '_' : c;
        }
        return name;
    });

// ---------------------------------------------------------------- installed package

struct ModuleRun {
    ChildResult run;
    std::string baked;  // the grammar path recorded in the module
};

// Loads a copy of the stand-in extension module from `dir` and lets it load
// the grammar twice, as an import would (the second time from the cache).
// `grammar_variable`, when given, is the value of tree_sitter_nix.
ModuleRun run_module_copy(const fs::path& dir, const std::optional<std::string>& grammar_variable = std::nullopt) {
    // The module searches beside its own file, so it has to be copied into the directory under
    // test; loading it from the build tree would find the build's files.
    const auto copy = dir / "stand_in_ext.so";
    fs::create_directories(dir);
    fs::copy_file(EXTENSION_MODULE, copy);
    ModuleRun result;
    result.run = run_in_child([&copy, &grammar_variable] {
        unsetenv("tree_sitter_nix");
        if (grammar_variable) {
            setenv("tree_sitter_nix", grammar_variable->c_str(), 1);
        }
        // RTLD_LOCAL keeps the module's symbols out of the process-wide scope, and RTLD_NOW makes
        // an unresolved symbol fail here rather than at a later call.
        void* module = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            std::printf("dlopen: %s\n", dlerror());
            return 2;
        }
        using PathFn = const char* (*)();
        using LoadFn = int (*)(char*, std::size_t);
        const auto grammar_path = reinterpret_cast<PathFn>(dlsym(module, "velm_test_module_grammar_path"));
        const auto load = reinterpret_cast<LoadFn>(dlsym(module, "velm_test_module_load"));
        std::printf("%s\n", grammar_path());
        char message[4096];
        for (int i = 0; i < 2; ++i) {
            // The return code is not needed: on failure `message` holds the exception text, which
            // the tests compare.
            load(message, sizeof message);
            std::printf("%s\n", message);
        }
        return 0;
    });
    const auto first_line = result.run.out.find('\n');
    // Splits "libs/g.so\nparsed, error=0\n..." into the recorded path and the remaining lines.
    // After a failed run the output is left whole, so that the dlopen message shows up in the
    // failing comparison.
    if (result.run.status == 0 && first_line != std::string::npos) {
        result.baked = result.run.out.substr(0, first_line);
        result.run.out.erase(0, first_line + 1);
    }
    return result;
}

TEST(InstalledPackage, ModuleRecordsItsGrammarBesideItselfAndLoadsItSilently) {
    const TempDir tmp;
    // Two installs at different places, as after pip install into two venvs.
    for (const auto* site : {"venv-a/site-packages/pkg", "venv-b/lib/site-packages/pkg"}) {
        tmp.copy_grammar(fs::path(site) / "libs" / GRAMMAR_FILE);
        const auto [run, baked] = run_module_copy(tmp.path() / site);
        // The recorded path is relative, which is why one and the same module file works at both
        // places.
        EXPECT_EQ(baked, "libs/" + GRAMMAR_FILE);
        EXPECT_EQ(run.out, repeat("parsed, error=0", 2)) << site;
        EXPECT_EQ(run.err, "") << site;
    }
}

TEST(InstalledPackage, RecordedGrammarGoneWarnsOnceAndTheVariableRecovers) {
    const TempDir tmp;
    const auto module_dir = tmp.path() / "site-packages/pkg";
    const auto from_env = tmp.copy_grammar("elsewhere/" + GRAMMAR_FILE).string();
    const auto gone = (module_dir / "libs" / GRAMMAR_FILE).string();
    const auto [run, baked] = run_module_copy(module_dir, from_env);
    EXPECT_EQ(run.out, repeat("parsed, error=0", 2));
    // The warning names the resolved absolute path and not the relative text stored in the module.
    EXPECT_EQ(run.err, isolation_warning(gone));
}

TEST(InstalledPackage, RecordedGrammarGoneAndNothingElseListsItOnce) {
    const TempDir tmp;
    const auto module_dir = tmp.path() / "site-packages/pkg";
    const auto gone = (module_dir / "libs" / GRAMMAR_FILE).string();
    const auto [run, baked] = run_module_copy(module_dir);
    // The recorded path and the libs directory beside the module name the same file here, so it
    // must not be listed twice. That is why with_module_candidate is not used.
    EXPECT_EQ(run.out, repeat(load_failure("tree_sitter_nix", {gone}), 2));
    EXPECT_EQ(run.err, isolation_warning(gone));
}

// ---------------------------------------------------------------- grammar and wrapper

class NixTree : public ::testing::Test {
protected:
    // Loads in the test process itself and so fills its language cache, which run_in_child has to
    // clear in its children.
    Velm::TreeSitter::Parser parser_{Velm::Nix::load_nix_language()};

    // Symbol of the single value of a document.
    std::uint16_t value_symbol(std::string_view source) const {
        const auto tree = parser_.parseString(source);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and this
        // function returns one.
        EXPECT_FALSE(tree.hasError()) << source;
        for (const auto child : Velm::TreeSitter::Children(tree.getRootNode())) {
            // Symbol 17 is a comment, which is also a named child and may precede the value: "#
            // c\n1" must give 12, not 17.
            if (child.isNamed() && child.getSymbol() != 17) {
                return child.getSymbol();
            }
        }
        // 0 is the number of "end", which no row of the value table expects, so a document without
        // a value fails the comparison.
        return 0;
    }
};

TEST_F(NixTree, RecordedGrammarPassesItsOwnCheck) {
    const auto language = Velm::Nix::load_nix_language();
    EXPECT_NO_THROW(Velm::Nix::check_nix_language(language.get(), REAL_GRAMMAR));
    EXPECT_THROW(Velm::Nix::check_nix_language(nullptr, "x.so"), std::runtime_error);
}

TEST_F(NixTree, ValuesHaveTheNumbersTheReaderUses) {
    // "null" is a plain identifier to the grammar, and a minus sign is part of the number. "1e999"
    // is still a float token although it exceeds a double, so range is not the grammar's concern.
    // Both string forms share number 23.
    const std::pair<const char*, std::uint16_t> table[] = {
        {"x", 6},         {"null", 6},          {"42", 12},     {"-7", 12},      {"1.5", 13},
        {"-.5e3", 13},    {"1e999", 13},        {"{ }", 19},    {"[ ]", 22},     {"\"s\"", 23},
        {"''s''", 23},    {"true", 24},         {"false", 24},  {"# c\n1", 12},
    };
    for (const auto& [source, symbol] : table) {
        EXPECT_EQ(value_symbol(source), symbol) << source;
    }
    // Dotted identifiers parse, as a kind the reader does not know.
    const auto dotted = value_symbol("pkgs.hello");
    for (const auto& kind : Velm::Nix::NIX_GRAMMAR_KINDS) {
        EXPECT_NE(dotted, kind.symbol);
    }
}

TEST_F(NixTree, BindingFieldsAndPathComponents) {
    const std::string source = R"({ a."b c".d = 1; })";
    const auto tree = parser_.parseString(source);
    ASSERT_FALSE(tree.hasError());
    const auto root = tree.getRootNode();
    std::vector<std::pair<std::uint16_t, bool>> attrset_children;
    std::optional<Velm::TreeSitter::Node> binding;
    for (const auto child : Velm::TreeSitter::Children(*Velm::TreeSitter::Children(root).begin())) {
        attrset_children.emplace_back(child.getSymbol(), child.isNamed());
        if (child.getSymbol() == 20) {
            binding = child;
        }
    }
    // The braces are children too, as unnamed symbols 1 and 2, so code that walks an attrset has
    // to skip them.
    EXPECT_EQ(attrset_children, (std::vector<std::pair<std::uint16_t, bool>>{{1, false}, {20, true}, {2, false}}));
    ASSERT_TRUE(binding);

    const auto value = binding->getChildByFieldName("value");
    EXPECT_EQ(value.getSymbol(), 12);
    EXPECT_EQ(value.getSourceRange(source), "1");
    // An unknown field name gives a null node rather than an exception, so callers must test for
    // it.
    EXPECT_TRUE(binding->getChildByFieldName("nothing").isNull());

    std::vector<std::string> components;
    for (const auto part : Velm::TreeSitter::Children(binding->getChildByFieldName("path"))) {
        components.push_back(std::to_string(part.getSymbol()) + ":" + std::string(part.getSourceRange(source)));
    }
    // The dots arrive as children between the components, and a quoted component keeps its quotes
    // in the source range. A reader has to drop the first and decode the second.
    EXPECT_EQ(components, (std::vector<std::string>{"6:a", "5:.", "23:\"b c\"", "5:.", "6:d"}));
}

TEST_F(NixTree, CommentsAreNamedChildrenWhereverTheyStand) {
    const std::string source = "# head\n[ 1 /* mid */ 2 ] # tail";
    const auto tree = parser_.parseString(source);
    ASSERT_FALSE(tree.hasError());
    std::vector<std::uint16_t> root_named;
    for (const auto child : Velm::TreeSitter::Children(tree.getRootNode())) {
        if (child.isNamed()) {
            root_named.push_back(child.getSymbol());
        }
    }
    // The comment inside the list is a child of the list and therefore missing here; only the two
    // outside it stand beside the value.
    EXPECT_EQ(root_named, (std::vector<std::uint16_t>{17, 22, 17}));
}

TEST_F(NixTree, SyntaxErrorsReachTheRoot) {
    // These cover a missing semicolon, an unclosed string, two forms outside this grammar, and an
    // error nested deep inside an attrset. Parsing still returns a tree, so hasError on the root
    // is what reveals the problem.
    for (const char* source : {"{ a = 1 }", "[ \"open ]", "{ inherit a; }", "x: x", "{ a = { b = [ ( ]; }; }"}) {
        EXPECT_TRUE(parser_.parseString(source).hasError()) << source;
    }
    EXPECT_FALSE(parser_.parseString("").hasError());
    // Several top-level values are the reader's to refuse, not the grammar's.
    EXPECT_FALSE(parser_.parseString("1 2").hasError());
}

TEST_F(NixTree, ParseWithinLimits) {
    const std::string source = "{ a = [ 1 2 3 ]; b = \"x\"; }";
    const auto result = parser_.parseString(source, Velm::Nix::parse_limits(source.size()));
    EXPECT_FALSE(result.abandoned);
    EXPECT_FALSE(result.tree.hasError());
}

TEST_F(NixTree, ParseOverALimitIsAbandonedAndTheParserRecovers) {
    std::string source = "[";
    // Each round adds 11 bytes, which makes a source of 22003 bytes, large enough for either limit
    // below to strike before the end.
    for (int i = 0; i < 2000; ++i) source += " { a = 1; }";
    source += " ]";
    // Each pair sets one limit low and the other to the maximum, so the two ways of stopping are
    // tested separately.
    for (const Velm::TreeSitter::ParseLimits limits : {Velm::TreeSitter::ParseLimits{1, UINT64_MAX}, Velm::TreeSitter::ParseLimits{UINT64_MAX, 1000}}) {
        const auto result = parser_.parseString(source, limits);
        EXPECT_TRUE(result.abandoned);
        EXPECT_TRUE(result.tree.isNull());
        EXPECT_LE(result.stopped_at, source.size());
        // A cancelled parse must not resume into the next one.
        const auto next = parser_.parseString("[ 7 ]", Velm::Nix::parse_limits(5));
        EXPECT_FALSE(next.abandoned);
        ASSERT_FALSE(next.tree.hasError());
        EXPECT_EQ(next.tree.getRootNode().getByteRange().end, 5u);
    }
}

TEST_F(NixTree, SourceRangeIsCutAtTheEndOfTheSource) {
    const std::string source = "{ key = \"value\"; }";
    const auto tree = parser_.parseString(source);
    const auto root = tree.getRootNode();
    EXPECT_EQ(root.getByteRange().start, 0u);
    EXPECT_EQ(root.getByteRange().end, source.size());
    // The node spans bytes 0 to 18, but the text passed in has only 5. The range is cut to what is
    // there instead of reading past the end.
    EXPECT_EQ(root.getSourceRange(std::string_view(source).substr(0, 5)), "{ key");
    EXPECT_EQ(root.getSourceRange(""), "");
}

TEST_F(NixTree, CursorMovesOwnership) {
    const auto tree = parser_.parseString("[ 1 2 ]");
    Velm::TreeSitter::Cursor cursor(*Velm::TreeSitter::Children(tree.getRootNode()).begin());
    ASSERT_TRUE(cursor.gotoFirstChild());
    // The cursor stands on "[" when it is moved, so the next sibling is 1. After moving back, one
    // more step gives 2. Position and ownership must both survive each move, and assigning to the
    // moved-from cursor must be allowed.
    Velm::TreeSitter::Cursor moved(std::move(cursor));
    ASSERT_TRUE(moved.gotoNextSibling());
    EXPECT_EQ(moved.getCurrentNode().getSymbol(), 12);
    cursor = std::move(moved);
    ASSERT_TRUE(cursor.gotoNextSibling());
    EXPECT_EQ(cursor.getCurrentNode().getSymbol(), 12);
}

TEST(TsWrapper, ParserWithoutLanguageGivesAnErrorInsteadOfACrash) {
    // The default Language holds none, so parsing yields a null tree. It reports an error and a
    // null root, so callers that check hasError need no separate test for null.
    const Velm::TreeSitter::Parser parser{Velm::TreeSitter::Language()};
    const auto tree = parser.parseString("{ }");
    EXPECT_TRUE(tree.isNull());
    EXPECT_TRUE(tree.hasError());
    EXPECT_TRUE(tree.getRootNode().isNull());
}

}  // namespace

#endif
