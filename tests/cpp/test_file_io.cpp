// Whole-file reading and writing: what lands where, and which error says why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velm/file_io/ops.hpp"

namespace fs = std::filesystem;
using Velm::FileIO::IoError;
using Velm::FileIO::OpenError;

namespace {

// Reads until end of file, which on a FIFO comes only when the writing side closes. A file that
// cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sorted because directory iteration has no fixed order. The tests compare the whole listing, so a
// stray temporary file left by a write shows up as an extra name.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FileIO : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() replaces the X's in place, so it needs a writable string, and templ holds the
        // real name only after the call.
        std::string templ = (fs::temp_directory_path() / "velm_file_io_XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(FileIO, ReplacesAFileWholeKeepingItsMode) {
    const fs::path path = dir_ / "out";
    // The unnamed stream closes at the end of the statement, so the content is on disk before the
    // write. It is much longer than "new", so a tail left behind would show.
    std::ofstream(path) << std::string(10000, 'x');
    ::chmod(path.c_str(), 0640);
    Velm::FileIO::write(path.string(), "new");
    EXPECT_EQ(slurp(path), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"out"});
}

TEST_F(FileIO, SymlinkLeadsToTheFileReplaced) {
    fs::create_directory(dir_ / "sub");
    std::ofstream(dir_ / "sub" / "target") << "old";
    // A relative target is resolved from the link's own directory, not from the working directory
    // of the process.
    fs::create_symlink("sub/target", dir_ / "link");
    Velm::FileIO::write((dir_ / "link").string(), "new");
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(slurp(dir_ / "sub" / "target"), "new");
    EXPECT_EQ(entries(dir_ / "sub"), std::vector<std::string>{"target"});
}

TEST_F(FileIO, FifoIsWrittenInPlace) {
    const fs::path fifo = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    // The reader must run in its own thread: opening a FIFO for writing waits for a reader, and 1
    // MiB fits only while someone drains it.
    std::thread reader([&] { received = slurp(fifo); });
    const std::string big(1 << 20, 'z');  // more than the pipe holds
    Velm::FileIO::write(fifo.string(), big);
    // After the join, received is complete and can be read without a race.
    reader.join();
    EXPECT_EQ(received, big);
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(FileIO, ErrorsCarryTheSystemsReason) {
    struct Case {
        fs::path path;
        bool open_error;
        int code;
        std::string message;
    };
    const fs::path missing = dir_ / "no" / "out";
    std::vector<Case> cases = {
        {missing, true, ENOENT, "Cannot open file for writing: " + missing.string()},
        {dir_, true, EISDIR, "Cannot open file for writing: " + dir_.string()},
    };
    // On Linux this device opens normally and fails each write with ENOSPC, which gives an error
    // after a successful open. It is added only where it exists.
    if (fs::exists("/dev/full")) {
        cases.push_back({"/dev/full", false, ENOSPC, "Cannot write file: /dev/full (No space left on device)"});
    }
    for (const Case& c : cases) {
        try {
            Velm::FileIO::write(c.path.string(), std::string(100, 'x'));
            ADD_FAILURE() << "expected an error for " << c.path;
        } catch (const OpenError& e) {
            // open_error says which handler the case must reach, so an error of the wrong type
            // fails here even if its code matches.
            EXPECT_TRUE(c.open_error) << c.path;
            EXPECT_EQ(e.code(), c.code) << c.path;
            EXPECT_EQ(std::string(e.what()), c.message);
        } catch (const IoError& e) {
            EXPECT_FALSE(c.open_error) << c.path;
            EXPECT_EQ(e.code(), c.code) << c.path;
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Failed writes must leave nothing behind, neither a temporary file nor the absent parent
    // directory "no".
    EXPECT_EQ(entries(dir_), std::vector<std::string>{});
}

TEST_F(FileIO, ReadsAPipeToItsEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string big(300000, 'p');  // more than the pipe holds and than the first buffer
    // Writing from this thread would block once the pipe is full. Closing fds[1] afterwards is
    // what lets the read see the end.
    std::thread writer([&] {
        EXPECT_EQ(Velm::FileIO::detail::write_all(fds[1], big), 0);
        ::close(fds[1]);
    });
    // The /proc path lets a function that takes a path open the pipe; fds[0] remains a separate
    // descriptor and is closed below.
    const std::string got = Velm::FileIO::read(Velm::pathlib::Path("/proc/self/fd/" + std::to_string(fds[0])));
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(got, big);
}

TEST_F(FileIO, ReadErrors) {
    // On Linux a directory can be opened read-only and fails with EISDIR only when read, yet it
    // must be reported as an OpenError here.
    for (const auto& [path, code] : std::vector<std::pair<fs::path, int>>{{dir_ / "missing", ENOENT}, {dir_, EISDIR}}) {
        try {
            (void)Velm::FileIO::read(Velm::pathlib::Path(path.string()));
            ADD_FAILURE() << "expected an error for " << path;
        } catch (const OpenError& e) {
            EXPECT_EQ(e.code(), code) << path;
            EXPECT_EQ(std::string(e.what()), "Cannot open file: " + path.string());
        }
    }
}

}  // namespace
