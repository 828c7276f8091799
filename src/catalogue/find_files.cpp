/*
 * Walks a folder tree depth first and appends each regular file whose name has the wanted ending,
 * building a backslash-joined text path and a native path side by side. FindFiles makes one FindIn
 * per search; its Folder method calls itself for sub-folders, and the object holds the entry count
 * and completeness flag that all levels share. Outside Windows, device and inode numbers tell a
 * cycle from a folder merely reached twice; on Windows only depth and the entry count bound the
 * descent.
 */
#include "find_files.h"

#include <algorithm>
#include <memory>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tovimo {

namespace {

// A name shorter than the ending fails on the size test: ".zi" against ".zip" gives n = 3 and a
// tail of 3 bytes, not 4. Bytes outside 'A'..'Z' must match exactly.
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

// Empty text becomes a lone backslash; text that already ends in either kind of slash stays as it
// is.
void EndWithSeparator(std::string& dirText) {
    if (dirText.empty() || (dirText.back() != '\\' && dirText.back() != '/')) {
        dirText += '\\';
    }
}

#ifndef _WIN32
using FolderId = std::pair<dev_t, ino_t>;

struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};

class FindIn {
public:
    FindIn(std::string_view ext, std::vector<FoundFile>& list, const FindLimits& limits)
        : ext_(ext), list_(list), limits_(limits) {}

    void Folder(std::string dirText, const std::filesystem::path& dir) {
        EndWithSeparator(dirText);
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // Once fdopendir succeeds the stream owns fd, so only its failure needs a close by hand;
        // later returns close both through d.
        std::unique_ptr<DIR, CloseDir> d(::fdopendir(fd));
        if (!d) {
            ::close(fd);
            return;
        }
        struct stat self {};
        if (::fstat(fd, &self) != 0) {
            return;
        }
        const FolderId id{self.st_dev, self.st_ino};
        // Tested before the limits, so that a cycle ends quietly and does not make the search
        // count as incomplete.
        if (std::find(path_.begin(), path_.end(), id) != path_.end()) {
            return; // a cycle: this folder is already being listed further up
        }
        // path_ holds just the ancestors here, so its size is this folder's depth: with maxDepth
        // 128, a folder 128 levels down is entered and one at 129 is not.
        if (static_cast<int>(path_.size()) > limits_.maxDepth ||
            (read_ >= limits_.relistEntries && listed_.contains(id))) {
            complete_ = false;
            return;
        }
        listed_.insert(id);
        path_.push_back(id);
        while (const dirent* e = ::readdir(d.get())) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            ++read_;
            unsigned char type = e->d_type;
            if (type == DT_LNK || type == DT_UNKNOWN) {
                struct stat st {};
                // Flags of 0 make fstatat follow the link, so a link takes the type of its target.
                if (::fstatat(fd, e->d_name, &st, 0) != 0) {
                    continue; // a dangling link
                }
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                Folder(dirText + std::string(name), dir / std::string(name));
            } else if (type == DT_REG && EndsWithNoCase(name, ext_)) {
                list_.push_back({dirText + std::string(name), dir / std::string(name)});
            }
        }
        // Only the path forgets the folder; listed_ keeps it, so another link may list it again
        // until relistEntries is reached.
        path_.pop_back();
    }

    bool Complete() const { return complete_; }

private:
    std::string_view ext_;
    std::vector<FoundFile>& list_;
    const FindLimits& limits_;
    std::vector<FolderId> path_; // the folders being listed, outermost first
    std::set<FolderId> listed_;
    size_t read_ = 0;
    bool complete_ = true;
};
#else
// Without folder identities, the read entries bound every descent.
class FindIn {
public:
    FindIn(std::string_view ext, std::vector<FoundFile>& list, const FindLimits& limits)
        : ext_(ext), list_(list), limits_(limits) {}

    void Folder(std::string dirText, const std::filesystem::path& dir, int depth = 0) {
        EndWithSeparator(dirText);
        // The entry limit is tested only on entering a folder, so folders already being listed are
        // still read to their end.
        if (depth > limits_.maxDepth || read_ >= limits_.relistEntries) {
            complete_ = false;
            return;
        }
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec);
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            ++read_;
            const std::u8string u8 = it->path().filename().u8string();
            const std::string name(u8.begin(), u8.end());
            std::error_code typeEc;
            if (it->is_directory(typeEc)) {
                Folder(dirText + name, it->path(), depth + 1);
            } else if (it->is_regular_file(typeEc) && EndsWithNoCase(name, ext_)) {
                list_.push_back({dirText + name, it->path()});
            }
        }
    }

    bool Complete() const { return complete_; }

private:
    std::string_view ext_;
    std::vector<FoundFile>& list_;
    const FindLimits& limits_;
    size_t read_ = 0;
    bool complete_ = true;
};
#endif

} // namespace

bool FindFiles(const std::string& dirText, const std::filesystem::path& dir, std::string_view ext,
               std::vector<FoundFile>& list, const FindLimits& limits) {
    FindIn find(ext, list, limits);
    find.Folder(dirText, dir);
    return find.Complete();
}

} // namespace tovimo
