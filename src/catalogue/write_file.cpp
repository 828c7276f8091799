/*
 * Replaces a file by filling a temporary one in the same folder and renaming it over the old name,
 * and takes stamps by which two states of a file can be compared. The POSIX half works on
 * descriptors and reports the errno of the first failing step; the Windows half uses the standard
 * library, and its stamps leave device and inode at zero.
 */
#include "write_file.h"

#include <system_error>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <fstream>
#endif

namespace tovimo {

#ifndef _WIN32

namespace {

// write may accept fewer bytes than offered, so the view shrinks by what was taken until nothing
// is left. On failure errno is still that of the write, for the caller to record.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

FileStamp StampFrom(const struct stat& st) {
    FileStamp stamp;
    stamp.present = true;
    stamp.device = static_cast<uint64_t>(st.st_dev);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<int64_t>(st.st_size);
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2'000'000'005.
    stamp.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return stamp;
}

} // namespace

FileStamp StampOf(const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? StampFrom(st) : FileStamp{};
}

// Follows the open file itself, even if its name has since been moved or replaced.
FileStamp StampOfOpen(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? StampFrom(st) : FileStamp{};
}

bool WriteFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                         FileStamp* written, std::error_code* cause) {
    // The first step that fails gives the reason.
    int failed = 0;
    // Reads errno right after the failing call, before the cleanup calls can overwrite it.
    const auto step = [&failed](bool ok) {
        if (!ok && failed == 0) {
            failed = errno;
        }
        return ok;
    };
    // Beside the target, because rename cannot cross file systems. mkstemp writes the chosen name
    // over the X's in this buffer.
    std::string temp = file.native() + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    bool ok = step(fd >= 0);
    if (ok) {
        // mkstemp makes the file 0600: keep the old file's mode, or make it readable by all.
        struct stat old {};
        ::fchmod(fd, ::stat(file.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
        // The data is forced to disk before the rename, so a crash cannot leave the name on a file
        // whose bytes never arrived.
        ok = step(WriteAll(fd, bytes)) && step(::fsync(fd) == 0);
        const FileStamp stamp = StampOfOpen(fd); // a rename keeps the inode and the times
        // The close stands first in the condition so that it runs even when an earlier step
        // failed.
        ok = step(::close(fd) == 0) && ok;
        ok = ok && step(::rename(temp.c_str(), file.c_str()) == 0);
        if (!ok) {
            ::unlink(temp.c_str());
        } else if (written != nullptr) {
            *written = stamp;
        }
    }
    if (!ok && cause != nullptr) {
        *cause = std::error_code(failed, std::system_category());
    }
    return ok;
}

#else

FileStamp StampOf(const std::filesystem::path& file) {
    std::error_code ec;
    FileStamp stamp;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) {
        return stamp;
    }
    stamp.present = true;
    stamp.size = static_cast<int64_t>(size);
    // The file clock's own tick count, fit for comparing stamps and not for reading as a date.
    stamp.modifiedNs = std::filesystem::last_write_time(file, ec).time_since_epoch().count();
    return stamp;
}

bool WriteFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                         FileStamp* written, std::error_code* cause) {
    std::filesystem::path temp = file;
    temp += L".new";
    {
        // The enclosing block closes the stream before the rename, which Windows can refuse for an
        // open file.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Pushes buffered bytes out so that a write error shows in the check below; a failed open
        // shows there too.
        out.flush();
        if (!out) {
            if (cause != nullptr) {
                *cause = std::make_error_code(std::errc::io_error);
            }
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, file, ec);
    if (ec) {
        if (cause != nullptr) {
            *cause = ec;
        }
        // Reuses `ec`, whose reason has already been copied to `cause`.
        std::filesystem::remove(temp, ec);
        return false;
    }
    if (written != nullptr) {
        *written = StampOf(file);
    }
    return true;
}

#endif

} // namespace tovimo
