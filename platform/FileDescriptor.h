#pragma once
#include <cstddef>
#include <string>

namespace vendrix {

// Owner of one file descriptor (-1: none); closes it on destruction. Not thread-safe: one owner.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { Close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = other.Release();
        }
        return *this;
    }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int Release();
    // Closes now; the result of close(2) (0 when there was nothing to close).
    int Close();

private:
    int fd_;
};

// Writes all of `data`, retrying short writes and EINTR. False on any other error.
bool WriteAll(int fd, const char* data, std::size_t length);
inline bool WriteAll(int fd, const std::string& data) { return WriteAll(fd, data.data(), data.size()); }

}  // namespace vendrix
