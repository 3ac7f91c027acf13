// File-system paths (for the grammar search) and whole-file reading and writing.
// Paths are byte strings handed to the system unchanged.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace Velm::pathlib {

// A thin value type over std::filesystem::path. Existence queries use the
// throwing status call on purpose: "missing" is an answer, but a permission
// error along the way is a failure the caller must see.
class Path {
public:
    Path() = default;
    Path(const char* text) : path_(text == nullptr ? "" : text) {}
    Path(std::string_view text) : path_(text) {}
    Path(const std::string& text) : path_(text) {}
    Path(std::filesystem::path path) : path_(std::move(path)) {}

    [[nodiscard]] Path parent() const { return Path(path_.parent_path()); }

    [[nodiscard]] bool has_parent() const {
        const auto up = path_.parent_path();
        return !up.empty() && up != path_;
    }

    [[nodiscard]] Path filename() const { return Path(path_.filename()); }

    [[nodiscard]] bool exists() const {
        const auto st = std::filesystem::status(path_);
        return std::filesystem::status_known(st) && st.type() != std::filesystem::file_type::not_found;
    }

    [[nodiscard]] bool is_dir() const { return std::filesystem::status(path_).type() == std::filesystem::file_type::directory; }

    explicit operator bool() const { return exists(); }

    [[nodiscard]] bool empty() const noexcept { return path_.empty(); }
    [[nodiscard]] const std::string& string() const noexcept { return path_.native(); }
    [[nodiscard]] const char* c_str() const noexcept { return path_.c_str(); }
    [[nodiscard]] const std::filesystem::path& fs_path() const noexcept { return path_; }

    friend Path operator/(const Path& lhs, const Path& rhs) { return Path(lhs.path_ / rhs.path_); }
    friend bool operator==(const Path& lhs, const Path& rhs) noexcept { return lhs.path_ == rhs.path_; }

private:
    std::filesystem::path path_;
};

}  // namespace Velm::pathlib

namespace Velm::FileIO {

// A file error with the system's reason (errno) as `code`.
template <class Base>
class FileError : public Base {
public:
    FileError(const std::string& message, int code) : Base(message), code_(code) {}
    [[nodiscard]] int code() const noexcept { return code_; }

private:
    int code_;
};

// A file that cannot be opened.
using OpenError = FileError<std::invalid_argument>;
// A read or write that failed after the open.
using IoError = FileError<std::runtime_error>;

// Asked when a signal interrupts a wait (for the other end of a FIFO, for room
// in a pipe): true to go on waiting, false to give up with EINTR. A caller
// that handles signals itself (the Python modules, for Ctrl-C) sets it for
// its thread; without it every wait goes on.
using InterruptCheck = bool (*)() noexcept;
inline thread_local InterruptCheck interrupt_check = nullptr;

namespace detail {

inline bool keep_waiting() noexcept {
    const int saved = errno;
    const bool go_on = interrupt_check == nullptr || interrupt_check();
    errno = saved;
    return go_on;
}

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes now, for the result: a delayed write error may show only here.
    int close() noexcept {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int fd_;
};

inline int open_fd(const std::string& path, int flags, mode_t mode = 0) noexcept {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR && keep_waiting());  // opening a FIFO waits for the other end
    return fd;
}

// Whether a read or write that a signal interrupted (EINTR) is to be made
// again. The descriptors are opened here, so they always block: EAGAIN
// cannot occur.
inline bool retry() noexcept { return errno == EINTR && keep_waiting(); }

// 0, or the errno of the failed write.
inline int write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (!retry()) {
            return errno;
        }
    }
    return 0;
}

inline bool has_nul(const std::string& path) noexcept { return path.find('\0') != std::string::npos; }

[[noreturn]] inline void fail_open_for_writing(const std::string& path, int code) {
    throw OpenError("Cannot open file for writing: " + path, code);
}

[[noreturn]] inline void fail_write(const std::string& path, int code) {
    throw IoError("Cannot write file: " + path + " (" + std::generic_category().message(code) + ")", code);
}

inline std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether `path` is in /proc or /sys, whose files are written in place.
inline bool in_pseudo_fs(const std::string& path) noexcept {
    struct statfs fs {};
    return ::statfs(parent_of(path).c_str(), &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC);
}

// Where a write lands. `replace`: a regular file (or a new one) at `path`, the
// end of any symlinks, to be replaced whole. Otherwise the path is opened and
// written in place: FIFOs and devices, where a new file would cut the reader
// off, and /proc and /sys, whose links (/dev/stdout) name an open file rather
// than a path and whose files are settings.
struct Target {
    std::string path;
    bool replace = true;
    bool exists = false;
    struct stat st {};
};

inline Target resolve_target(const std::string& path) {
    constexpr int MAX_LINKS = 40;  // the kernel's own bound
    Target t{path};
    for (int hops = 0; hops < MAX_LINKS; ++hops) {
        if (::lstat(t.path.c_str(), &t.st) != 0) return t;  // a new file; the open reports other failures
        if (!S_ISREG(t.st.st_mode) && !S_ISLNK(t.st.st_mode)) break;
        if (in_pseudo_fs(t.path)) break;
        if (S_ISREG(t.st.st_mode)) {
            t.exists = true;
            return t;
        }
        std::string link(static_cast<std::size_t>(t.st.st_size > 0 ? t.st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(t.path.c_str(), link.data(), link.size());
        if (n < 0 || static_cast<std::size_t>(n) >= link.size()) break;
        link.resize(static_cast<std::size_t>(n));
        t.path = link.front() == '/' || t.path.find('/') == std::string::npos
                     ? link
                     : t.path.substr(0, t.path.rfind('/') + 1) + link;
    }
    return Target{path, false};
}

// A name beside `target` that no one else picks: the process, a clock and a counter.
inline std::string temp_name(const std::string& target, unsigned attempt) {
    static std::atomic<std::uint64_t> counter{0};
    const std::string dir = parent_of(target);
    const auto slash = target.rfind('/');
    // Short enough that the name stays within the system's limit of 255 bytes.
    const std::string base = target.substr(slash == std::string::npos ? 0 : slash + 1).substr(0, 180);
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::uint64_t mix = now ^ (counter.fetch_add(1) << 40) ^ (std::uint64_t{attempt} << 56);
    char tail[48];
    const int len = std::snprintf(tail, sizeof tail, ".%d.%016llx.tmp", static_cast<int>(::getpid()),
                                  static_cast<unsigned long long>(mix));
    return (dir == "/" ? "/" : dir + "/") + "." + base + std::string(tail, static_cast<std::size_t>(len));
}

// The temporary file until it is renamed: removed on every other way out.
class TempFile {
public:
    TempFile(std::string name, int fd) noexcept : name_(std::move(name)), fd_(fd) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!committed_) ::unlink(name_.c_str());
    }
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    Fd& fd() noexcept { return fd_; }
    void commit() noexcept { committed_ = true; }

private:
    std::string name_;
    Fd fd_;
    bool committed_ = false;
};

inline TempFile create_temp(const Target& target, const std::string& shown) {
    // A new file gets 0666 less the umask (and any default ACL) from the system itself.
    const mode_t mode = target.exists ? S_IRUSR | S_IWUSR : 0666;
    for (unsigned attempt = 0;; ++attempt) {
        std::string name = temp_name(target.path, attempt);
        const int fd = open_fd(name, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd >= 0) return TempFile(std::move(name), fd);
        if (errno != EEXIST || attempt == 100) fail_open_for_writing(shown, errno);
    }
}

// Writes a temporary file beside the target and renames it over the target,
// so that readers see the old content or the new, never a part of it.
inline void replace_file(const Target& target, const std::string& shown, std::string_view bytes) {
    // Only a file we may write is replaced, as an open for writing would decide.
    if (target.exists && ::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
        fail_open_for_writing(shown, errno);
    }
    TempFile temp = create_temp(target, shown);
    const int fd = temp.fd().get();
    if (target.exists) {
        // Owner first: changing it clears the set-id bits that the mode then restores.
        if (target.st.st_uid != ::geteuid() || target.st.st_gid != ::getegid()) {
            (void)::fchown(fd, target.st.st_uid, target.st.st_gid);  // allowed to root only; best effort
        }
        if (::fchmod(fd, target.st.st_mode & 07777) != 0) fail_write(shown, errno);
    }
    if (const int err = write_all(fd, bytes)) fail_write(shown, err);
    if (::fsync(fd) != 0) fail_write(shown, errno);
    if (const int err = temp.fd().close()) fail_write(shown, err);
    if (::rename(temp.name().c_str(), target.path.c_str()) != 0) fail_write(shown, errno);
    temp.commit();
    // The rename itself lasts once the directory is on disk; a failure here loses nothing already written.
    const Fd dir(open_fd(parent_of(target.path), O_RDONLY | O_DIRECTORY));
    if (dir) (void)::fsync(dir.get());
}

// Opens `name` for reading, and tells what it is in `st`; a directory is
// refused. Failures are OpenError ("Cannot open file: ").
inline Fd open_to_read(const std::string& name, struct stat& st) {
    const auto fail_open = [&](int code) { throw OpenError("Cannot open file: " + name, code); };
    if (has_nul(name)) fail_open(EINVAL);  // the system would see the path cut at the NUL
    Fd fd(open_fd(name, O_RDONLY));
    if (!fd) fail_open(errno);
    if (::fstat(fd.get(), &st) != 0) fail_open(errno);
    if (S_ISDIR(st.st_mode)) fail_open(EISDIR);
    return fd;
}

}  // namespace detail

// The whole file as bytes, read until its end: files that report no size
// (/proc, pipes) are read whole too. A regular file that delivers fewer bytes
// than its size is an error, instead of passing a part on as the content.
inline std::string read(const pathlib::Path& path) {
    const std::string& name = path.string();
    struct stat st {};
    const detail::Fd fd = detail::open_to_read(name, st);
    const std::size_t size = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    // One byte more than the size, so that the end shows without growing.
    std::string data(size > 0 ? size + 1 : std::size_t{16384}, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) data.resize(data.size() * 2);
        const ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
        if (n > 0) {
            used += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (!detail::retry()) {
            throw IoError("Cannot read file: " + name, errno);
        }
    }
    if (used < size) throw IoError("Cannot read file: " + name, EIO);
    data.resize(used);
    return data;
}

// Opens `path` with `flags` (O_WRONLY and more) and writes `bytes` where it
// points, without a temporary file.
inline void write_in_place(const std::string& path, std::string_view bytes, int flags) {
    if (detail::has_nul(path)) detail::fail_open_for_writing(path, EINVAL);
    detail::Fd fd(detail::open_fd(path, flags, 0666));
    if (!fd) detail::fail_open_for_writing(path, errno);
    if (const int err = detail::write_all(fd.get(), bytes)) detail::fail_write(path, err);
    if (const int err = fd.close()) detail::fail_write(path, err);
}

// Appends `bytes` to `path` (created when missing). A regular file that a
// write fails on part-way (a size limit, a full disk) is cut back to its old
// length: a partial value at its end would make every later one unreadable.
inline void append(const std::string& path, std::string_view bytes) {
    if (detail::has_nul(path)) detail::fail_open_for_writing(path, EINVAL);
    detail::Fd fd(detail::open_fd(path, O_WRONLY | O_CREAT | O_APPEND, 0666));
    if (!fd) detail::fail_open_for_writing(path, errno);
    struct stat st {};
    const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    if (const int err = detail::write_all(fd.get(), bytes)) {
        if (regular) (void)::ftruncate(fd.get(), st.st_size);  // the write's error is the one to report
        detail::fail_write(path, err);
    }
    if (const int err = fd.close()) detail::fail_write(path, err);
}

// Replaces the content of `path` with `bytes`. A regular file (or a new one,
// or the one a symlink leads to) is replaced whole by renaming a complete
// temporary file over it, keeping its mode: a failure at any point leaves
// the old file as it was and no temporary behind. Anything else (a FIFO, a
// device, /dev/stdout) is written in place. Open failures are OpenError
// ("Cannot open file for writing: "), later ones IoError naming the reason.
inline void write(const std::string& path, std::string_view bytes) {
    if (detail::has_nul(path)) detail::fail_open_for_writing(path, EINVAL);
    const detail::Target target = detail::resolve_target(path);
    if (target.replace) {
        detail::replace_file(target, path, bytes);
    } else {
        write_in_place(path, bytes, O_WRONLY | O_CREAT | O_TRUNC);
    }
}

}  // namespace Velm::FileIO
