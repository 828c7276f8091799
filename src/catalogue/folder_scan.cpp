/*
 * Lists a folder tree depth first, appending each regular file with the wanted ending as a text
 * path and a native path. FindFiles starts the recursive FindIn, which has one form per platform.
 * Outside Windows, a set of device and inode pairs shared by all levels lets each folder be listed
 * once per search, which also ends cycles; on Windows a depth count bounds the recursion instead.
 */
#include "folder_scan.h"

#include <algorithm>
#include <set>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tovimo {

namespace {

// Compares the last ext.size() bytes, folding only ASCII capitals: "A.ZIP" matches ".zip" because
// 'Z' (90) + 32 is 'z' (122).
bool EndsWithNoCase(std::string_view name, std::string_view ext) {
    const size_t n = std::min(name.size(), ext.size());
    const std::string_view tail = name.substr(name.size() - n);
    if (tail.size() != ext.size()) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(tail[i])) !=
            lower(static_cast<unsigned char>(ext[i]))) {
            return false;
        }
    }
    return true;
}

#ifndef _WIN32
using FolderId = std::pair<dev_t, ino_t>;

void FindIn(std::string dirText, const std::filesystem::path& dir, std::string_view ext,
            std::vector<FoundFile>& list, std::set<FolderId>& entered) {
    if (dirText.empty() || (dirText.back() != '\\' && dirText.back() != '/')) {
        dirText += '\\';
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat self {};
    // insert reports false when the folder was entered before, so its files appear only under the
    // first path that reached it. The identity is never taken out again, not even when the listing
    // is done.
    if (::fstat(fd, &self) != 0 || !entered.insert({self.st_dev, self.st_ino}).second) {
        ::close(fd);
        return;
    }
    // On success the stream takes over fd, and closedir closes both.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        unsigned char type = e->d_type;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) {
                continue; // a dangling link
            }
            // Sockets, FIFOs and devices end up as DT_UNKNOWN, which neither branch below accepts.
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            FindIn(dirText + std::string(name), dir / std::string(name), ext, list, entered);
        } else if (type == DT_REG && EndsWithNoCase(name, ext)) {
            list.push_back({dirText + std::string(name), dir / std::string(name)});
        }
    }
    ::closedir(d);
}
#else
void FindIn(std::string dirText, const std::filesystem::path& dir, std::string_view ext,
            std::vector<FoundFile>& list, int depth) {
    if (dirText.empty() || (dirText.back() != '\\' && dirText.back() != '/')) {
        dirText += '\\';
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // The searched folder has depth 0, so folders up to 64 levels below it are listed; deeper ones
    // are passed over without any sign to the caller.
    if (ec || depth > 64) {
        return;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return;
        }
        const std::string name = it->path().filename().u8string();
        if (it->is_directory(ec)) {
            FindIn(dirText + name, it->path(), ext, list, depth + 1);
        } else if (it->is_regular_file(ec) && EndsWithNoCase(name, ext)) {
            list.push_back({dirText + name, it->path()});
        }
    }
}
#endif

} // namespace

void FindFiles(const std::string& dirText, const std::filesystem::path& dir, std::string_view ext,
               std::vector<FoundFile>& list) {
#ifndef _WIN32
    // Starts empty for each call, so one search does not hide folders from the next.
    std::set<FolderId> entered;
    FindIn(dirText, dir, ext, list, entered);
#else
    FindIn(dirText, dir, ext, list, 0);
#endif
}

} // namespace tovimo
