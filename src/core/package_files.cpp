/*
 * Turns a client's text path into a place under the widgets folder, and moves package files in and
 * out of there by rename. An upload takes the parsed path, has its folders made and checked,
 * streams its bytes into a temporary file in the folder it is given, syncs that file and then
 * renames it to its final name, so readers see no half-written package under that name. A removal
 * renames the package into a time-stamped folder instead of deleting it. Failures are exceptions,
 * and a staged file that was never placed is deleted with its object.
 */
#include "package_files.h"

#include "handler.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tovimo {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxPathBytes = 1024;
constexpr size_t kMaxComponentBytes = 255; // what Linux file systems take in one name

std::string Reason(int error) {
    return std::strerror(error);
}

// The size must exceed 4, so a bare ".zip" with no name before it is refused.
bool EndsWithZip(std::string_view name) {
    return name.size() > 4 && EqualsNoCase(name.substr(name.size() - 4), ".zip");
}

// True when `inner` is `outer` or lies below it; both canonical.
bool Within(const fs::path& inner, const fs::path& outer) {
    // Compares whole components, not text: "/w/ab" is not within "/w/a", although the string
    // begins the same.
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

// Makes a rename in this folder last through a power cut. Failures are ignored because the rename
// already stands by then.
void SyncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

PackagePath ParsePackagePath(std::string_view path) {
    if (path.empty()) {
        throw BadPackagePath("the path is empty");
    }
    if (path.size() > kMaxPathBytes) {
        throw BadPackagePath("the path is longer than " + std::to_string(kMaxPathBytes) + " bytes");
    }
    if (path.front() == '/') {
        throw BadPackagePath("the path must be relative to the widgets folder");
    }
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // count as control characters.
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            throw BadPackagePath("the path holds a control character");
        }
        // The catalogue name joins folders with a backslash, so letting one through would give
        // "a\b.zip" and "a/b.zip" the same name.
        if (c == '\\') {
            throw BadPackagePath("the path holds a backslash; use / between folders");
        }
    }
    // Builds both forms in one pass: "a/b.zip" gives the catalogue name "a\b.zip" and the relative
    // path a/b.zip. A doubled or trailing slash shows up as an empty part and is refused.
    PackagePath out;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string_view part =
            path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (part.empty()) {
            throw BadPackagePath("the path has an empty component");
        }
        if (part == "." || part == "..") {
            throw BadPackagePath("the path has a \"" + std::string(part) + "\" component");
        }
        if (part.size() > kMaxComponentBytes) {
            throw BadPackagePath("a component of the path is longer than " +
                                 std::to_string(kMaxComponentBytes) + " bytes");
        }
        if (!out.catalogueName.empty()) {
            out.catalogueName += '\\';
        }
        out.catalogueName += part;
        out.relative /= fs::path(std::string(part));
        if (slash == std::string_view::npos) {
            if (!EndsWithZip(part)) {
                throw BadPackagePath("the file name must end in .zip");
            }
            break;
        }
        start = slash + 1;
    }
    return out;
}

fs::path PrepareFolderFor(const fs::path& widgetsDir, const PackagePath& path) {
    std::error_code ec;
    const fs::path base = fs::canonical(widgetsDir, ec);
    if (ec) {
        throw Error("The widgets folder cannot be reached", ec.message());
    }
    // Goes down one level at a time and checks each level before making the next, so nothing is
    // created beyond a link that leads out. For "a/b/c.zip" it makes and checks a, then a/b.
    fs::path folder = widgetsDir;
    for (const fs::path& part : path.relative.parent_path()) {
        folder /= part;
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            throw Error("The folder \"" + part.string() + "\" cannot be made", Reason(errno));
        }
        // An existing name passes mkdir as EEXIST, but may be a file or a link. stat follows
        // links, so a link to a folder gets as far as the check on its real path.
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            throw BadPackagePath("\"" + part.string() + "\" is not a folder");
        }
        const fs::path real = fs::canonical(folder, ec);
        if (ec || !Within(real, base)) {
            throw BadPackagePath("\"" + part.string() + "\" leads out of the widgets folder");
        }
    }
    // A target that doesn't exist, or is a file already, passes here; whether a file may be
    // replaced is decided in Place.
    struct stat st {};
    if (::stat((folder / path.relative.filename()).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw BadPackagePath("\"" + path.relative.filename().string() + "\" is a folder");
    }
    return folder;
}

StagedPackage::StagedPackage(const fs::path& folder, uint64_t limit) : limit_(limit) {
    // The file is made in the given folder so that the later rename stays on one file system.
    // mkostemp overwrites the X's in place, hence the writable string.
    std::string name = (folder / ".upload-XXXXXX").native();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        if (error == ENOSPC || error == EDQUOT) {
            throw NoSpaceForUpload("There is no room for the package", Reason(error));
        }
        throw Error("The package cannot be stored", Reason(error));
    }
    // Set only once the file exists; the destructor takes an empty name to mean there is nothing
    // to delete.
    file_ = std::move(name);
    // mkostemp makes the file private; a package is served to anyone who asks.
    ::fchmod(fd_, 0644);
}

StagedPackage::~StagedPackage() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!placed_ && !file_.empty()) {
        ::unlink(file_.c_str());
    }
}

namespace {

[[noreturn]] void ThrowWriteFailure(int error) {
    if (error == ENOSPC || error == EDQUOT) {
        throw NoSpaceForUpload("There is no room for the package", Reason(error));
    }
    throw Error("The package cannot be stored", Reason(error));
}

} // namespace

void StagedPackage::Write(std::string_view bytes) {
    // size_ never exceeds limit_, so the subtraction can't wrap, as adding the two sizes could.
    // With a limit of 10 and 7 written, 3 more bytes pass and 4 throw before any of them is
    // written.
    if (bytes.size() > limit_ - size_) {
        throw UploadTooLarge(limit_);
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowWriteFailure(errno);
        }
        // write may take only part: if 5 of 8 bytes went out, the loop goes round with the other
        // 3.
        bytes.remove_prefix(static_cast<size_t>(n));
        size_ += static_cast<uint64_t>(n);
    }
}

// Call before Place, so that the final name doesn't reach the disk ahead of the package's data.
void StagedPackage::Finish() {
    if (::fsync(fd_) != 0) {
        ThrowWriteFailure(errno);
    }
}

void StagedPackage::Place(const fs::path& target, bool replace) {
    int result = 0;
    if (replace) {
        result = ::rename(file_.c_str(), target.c_str());
    } else {
        // The check for a taken name and the rename are one step in the kernel, so two writers
        // can't both find the name free.
        result = ::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (result != 0 && errno == EINVAL) {
            // A file system without the no-replace rename: a hard link fails just as well when
            // the name is taken.
            result = ::link(file_.c_str(), target.c_str());
            if (result == 0) {
                ::unlink(file_.c_str());
            }
        }
    }
    if (result != 0) {
        const int error = errno;
        if (error == EEXIST) {
            throw PackageInTheWay("A package is already there; say that it is to be replaced");
        }
        throw Error("The package cannot be put in its place", Reason(error));
    }
    // From here the destructor leaves the file alone; on the throws above it still deletes the
    // staged one.
    placed_ = true;
    SyncFolder(target.parent_path());
}

// Frees the name for the next upload. The claim points back at its owner, which must therefore
// outlive it.
UploadsUnderWay::Claim::~Claim() {
    if (owner_ != nullptr) {
        const std::lock_guard<std::mutex> hold(owner_->lock_);
        owner_->paths_.erase(key_);
    }
}

std::optional<UploadsUnderWay::Claim> UploadsUnderWay::Take(const std::string& catalogueName) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!paths_.insert(catalogueName).second) {
        return std::nullopt;
    }
    // Built in place, so no temporary claim is destroyed while the lock is held; its destructor
    // takes the same lock.
    return std::optional<Claim>(std::in_place, *this, catalogueName);
}

fs::path MoveToRemoved(const fs::path& widgetsDir, const fs::path& removedDir,
                       const PackagePath& path, std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);

    const fs::path from = widgetsDir / path.relative;
    std::error_code ec;
    fs::create_directories(removedDir, ec);
    // Two removals of one name within a second each keep their own copy.
    fs::path dest;
    // Only the full destination counts as taken, so different packages removed in the same second
    // share a stamp folder. A second removal of the same name goes under the stamp with "-2"
    // added.
    for (int n = 1;; ++n) {
        const std::string folder = n == 1 ? stamp : std::string(stamp) + "-" + std::to_string(n);
        dest = removedDir / folder / path.relative;
        if (!fs::exists(fs::symlink_status(dest, ec))) {
            break;
        }
    }
    // Makes the stamp folder and the package's own subfolders. This call resets ec, so a failure
    // to make removedDir above is reported here.
    fs::create_directories(dest.parent_path(), ec);
    if (ec) {
        throw Error("The removed folder cannot be made", ec.message());
    }
    if (::rename(from.c_str(), dest.c_str()) != 0) {
        // Saved first, since the rmdir calls below may change errno.
        const int error = errno;
        // Leave no empty time-stamped folders behind.
        for (fs::path p = dest.parent_path(); p != removedDir && Within(p, removedDir);
             p = p.parent_path()) {
            // rmdir refuses a folder that isn't empty, so the climb stops at one that holds
            // another removed package.
            if (::rmdir(p.c_str()) != 0) {
                break;
            }
        }
        if (error == EXDEV) {
            throw Error("The removed folder is not on the widgets folder's file system",
                        Reason(error));
        }
        throw Error("The package cannot be moved out of the widgets folder", Reason(error));
    }
    // The move changed two folders, so both the new entry and the vanished one are synced.
    SyncFolder(dest.parent_path());
    SyncFolder(from.parent_path());
    return dest;
}

} // namespace tovimo
