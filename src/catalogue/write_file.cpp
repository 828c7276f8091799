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

} // namespace

bool WriteFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                         std::error_code* cause) {
    // The first step that fails gives the reason.
    int failed = 0;
    const auto step = [&failed](bool ok) {
        if (!ok && failed == 0) {
            failed = errno;
        }
        return ok;
    };
    std::string temp = file.native() + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (step(fd >= 0)) {
        // mkstemp makes the file 0600: keep the old file's mode, or make it readable by all.
        struct stat old {};
        ::fchmod(fd, ::stat(file.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
        bool ok = step(WriteAll(fd, bytes)) && step(::fsync(fd) == 0);
        ok = step(::close(fd) == 0) && ok;
        ok = ok && step(::rename(temp.c_str(), file.c_str()) == 0);
        if (!ok) {
            ::unlink(temp.c_str());
        }
    }
    if (failed != 0 && cause != nullptr) {
        *cause = std::error_code(failed, std::system_category());
    }
    return failed == 0;
}

#else

bool WriteFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                         std::error_code* cause) {
    std::filesystem::path temp = file;
    temp += L".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

#endif

} // namespace tovimo
