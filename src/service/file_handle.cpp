/*
 * Closes the old descriptor before a move takes over another's.
 */
#include "file_handle.h"

#include <unistd.h>

namespace tovimo {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Moving onto itself would otherwise close the descriptor it keeps.
    if (this != &other) {
        Reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void FileHandle::Reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace tovimo
