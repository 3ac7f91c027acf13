// File-system paths (for the grammar search) and whole-file reading and writing.
#pragma once

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ios>
#include <memory>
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

// The whole file as bytes. A file that cannot be opened (missing, unreadable,
// a directory) is reported by path; so is one that delivers fewer bytes than
// its size, instead of passing zero bytes on as content.
inline std::string read(const pathlib::Path& path) {
    std::error_code ec;
    // A NUL inside the path would make the open read a shorter, different path.
    if (path.string().find('\0') != std::string::npos || std::filesystem::is_directory(path.fs_path(), ec)) {
        throw std::invalid_argument("Cannot open file: " + path.string());
    }
    std::ifstream in(path.fs_path(), std::ios::in | std::ios::binary | std::ios::ate);
    if (!in) throw std::invalid_argument("Cannot open file: " + path.string());
    const std::streamoff size = in.tellg();
    if (size < 0) throw std::invalid_argument("Cannot open file: " + path.string());
    in.seekg(0);
    std::string data(static_cast<std::size_t>(size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (in.gcount() != static_cast<std::streamsize>(data.size())) {
        throw std::runtime_error("Cannot read file: " + path.string());
    }
    return data;
}

// Replaces the file's content with `bytes`. Opening failures are invalid_argument
// ("Cannot open file for writing: "); a failed write or close is a runtime error
// naming the system's reason, since a full disk often shows only at close.
inline void write(const std::string& path, std::string_view bytes) {
    struct Closer {
        void operator()(std::FILE* f) const noexcept { std::fclose(f); }
    };
    // A NUL inside the path would make fopen write to a shorter, different path.
    std::unique_ptr<std::FILE, Closer> file(path.find('\0') == std::string::npos ? std::fopen(path.c_str(), "wb")
                                                                                 : nullptr);
    if (!file) throw std::invalid_argument("Cannot open file for writing: " + path);
    int err = 0;
    errno = 0;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        err = errno != 0 ? errno : EIO;
    }
    if (std::fclose(file.release()) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    if (err != 0) {
        throw std::runtime_error("Cannot write file: " + path + " (" + std::generic_category().message(err) + ")");
    }
}

}  // namespace Velm::FileIO
