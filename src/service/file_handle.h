/*
 * Passes a descriptor between owners by move, leaving -1 behind so that one destructor closes it.
 */
#pragma once
// An open file descriptor, closed with its owner.

#include <utility>

namespace tovimo {

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { Reset(); }
    // Ownership stays here: the caller must not close it.
    int Get() const { return fd_; }
    // 0 is a valid descriptor, so only negatives count as empty.
    explicit operator bool() const { return fd_ >= 0; }
    void Reset();

private:
    int fd_ = -1;
};

} // namespace tovimo
