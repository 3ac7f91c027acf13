// Files read piece by piece, and appended to: for streams of values that need
// not fit in memory at once. Errors name the path, as the whole-file ones do.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace Velm::FileIO {

namespace detail {

[[noreturn]] inline void system_failure(const char* what, const std::string& path, int err) {
    throw std::runtime_error(std::string(what) + path + " (" + std::generic_category().message(err) + ")");
}

// A file descriptor, closed when it dies.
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

    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace detail

// A file opened for reading, read in pieces of the caller's size.
class InputFile {
public:
    // A file that cannot be opened, or a directory, is reported by path.
    explicit InputFile(std::string path) : path_(std::move(path)) {
        // A NUL inside the path would make the open read a shorter, different path.
        if (path_.find('\0') == std::string::npos) fd_ = detail::Fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st{};
        if (fd_.get() < 0 || ::fstat(fd_.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
            throw std::invalid_argument("Cannot open file: " + path_);
        }
        if (S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
    }

    // Bytes not read yet, as far as the file's size at opening tells; false
    // for a file without a size (a pipe, a device).
    bool left(std::uint64_t& n) const noexcept {
        if (size_ == UNKNOWN) return false;
        n = size_ > done_ ? size_ - done_ : 0;
        return true;
    }

    // Up to n bytes into p; fewer only at the end of the file (0 there).
    std::size_t read(std::uint8_t* p, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(fd_.get(), p + got, n - got);
            if (r == 0) break;
            if (r < 0) {
                if (errno == EINTR) continue;
                detail::system_failure("Cannot read file: ", path_, errno);
            }
            got += static_cast<std::size_t>(r);
        }
        done_ += got;
        return got;
    }

private:
    static constexpr std::uint64_t UNKNOWN = ~std::uint64_t{0};

    std::string path_;
    detail::Fd fd_;
    std::uint64_t size_ = UNKNOWN;
    std::uint64_t done_ = 0;
};

// Appends `bytes` to the file, creating it when missing. Failures are reported
// as by `write`: opening as invalid_argument, writing and closing as runtime errors.
inline void append(const std::string& path, std::string_view bytes) {
    detail::Fd fd(path.find('\0') == std::string::npos
                      ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)
                      : -1);
    if (fd.get() < 0) throw std::invalid_argument("Cannot open file for writing: " + path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            detail::system_failure("Cannot write file: ", path, errno);
        }
        done += static_cast<std::size_t>(w);
    }
    if (::close(fd.release()) != 0) detail::system_failure("Cannot write file: ", path, errno);
}

}  // namespace Velm::FileIO
