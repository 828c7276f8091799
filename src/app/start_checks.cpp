#include "start_checks.h"

#include <system_error>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tovimo {

#ifndef _WIN32

namespace {

namespace fs = std::filesystem;

std::string Reason(int error) {
    return std::error_code(error, std::system_category()).message();
}

// 0 when this process may make and rename files in `folder`; otherwise why not.
int WhyNoNewFiles(const fs::path& folder) {
    const fs::path asked = folder.empty() ? fs::path(".") : folder;
    struct stat st {};
    if (::stat(asked.c_str(), &st) != 0) {
        return errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ENOTDIR;
    }
    return ::faccessat(AT_FDCWD, asked.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// The selection is written as a new file beside the old one, then renamed over it: what counts
// is the folder, not the old file's own mode (a read-only file in a writable folder is replaced).
int WhyNotWritable(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return EISDIR;
    }
    return WhyNoNewFiles(file.parent_path());
}

int WhyNotReadable(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        const int missing = errno;
        // Start-up makes the folder when it is missing: if it is still missing, the reason is
        // why it could not be made.
        const int parent = missing == ENOENT ? WhyNoNewFiles(folder.parent_path()) : 0;
        return parent != 0 ? parent : missing;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ENOTDIR;
    }
    return ::faccessat(AT_FDCWD, folder.c_str(), R_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

} // namespace

std::vector<std::string> StartUpProblems(const std::filesystem::path& selectionFile,
                                         const std::filesystem::path& widgetsDir) {
    std::vector<std::string> out;
    if (const int why = WhyNotWritable(selectionFile); why != 0) {
        out.push_back("selected.txt cannot be written: " + Reason(why) +
                      "; ticks will not be saved");
    }
    if (const int why = WhyNotReadable(widgetsDir); why != 0) {
        out.push_back("widgets folder cannot be read: " + Reason(why) +
                      "; no packages will be found");
    }
    return out;
}

#else

std::vector<std::string> StartUpProblems(const std::filesystem::path&,
                                         const std::filesystem::path&) {
    return {}; // the write and the scan report for themselves
}

#endif

} // namespace tovimo
