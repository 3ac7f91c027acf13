// Files read piece by piece: for streams of values that need not fit in
// memory at once. Errors name the path, as the whole-file ones do.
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
#include <utility>

#include "velm/file_io/ops.hpp"

namespace Velm::FileIO {

// A file opened for reading, read in pieces of the caller's size.
class InputFile {
public:
    // A file that cannot be opened, or a directory, is reported by path.
    explicit InputFile(std::string path) : path_(std::move(path)) {
        struct stat st {};
        fd_ = detail::open_to_read(path_, st);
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
                if (detail::retry()) continue;
                throw IoError("Cannot read file: " + path_, errno);
            }
            got += static_cast<std::size_t>(r);
        }
        done_ += got;
        return got;
    }

    // What one read gives, up to n bytes: a pipe's bytes as soon as some are
    // there. 0 only at the end of the file.
    std::size_t read_some(std::uint8_t* p, std::size_t n) {
        for (;;) {
            const ssize_t r = ::read(fd_.get(), p, n);
            if (r >= 0) {
                done_ += static_cast<std::size_t>(r);
                return static_cast<std::size_t>(r);
            }
            if (!detail::retry()) throw IoError("Cannot read file: " + path_, errno);
        }
    }

private:
    static constexpr std::uint64_t UNKNOWN = ~std::uint64_t{0};

    std::string path_;
    detail::Fd fd_;
    std::uint64_t size_ = UNKNOWN;
    std::uint64_t done_ = 0;
};

}  // namespace Velm::FileIO
