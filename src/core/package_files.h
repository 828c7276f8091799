#pragma once
// Package files that arrive and leave while the program runs: the path a client names, the
// staging of an upload beside its place, and the move of a removed package out of the widgets
// folder. Nothing here touches the catalogue; the core does that once a file is in place.

#include "error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tovimo {

// A path a client gave that cannot name a package (400); the message says why.
class BadPackagePath : public Error {
public:
    using Error::Error;
};
// An upload larger than its limit (413).
class UploadTooLarge : public Error {
public:
    explicit UploadTooLarge(uint64_t bytes)
        : Error("the package is larger than the upload limit of " + std::to_string(bytes) +
                " bytes"),
          limit(bytes) {}
    uint64_t limit;
};
// The file system has no room for the upload (507).
class NoSpaceForUpload : public Error {
public:
    using Error::Error;
};
// Another file already has the place, or another upload is on its way to it (409).
class PackageInTheWay : public Error {
public:
    using Error::Error;
};

// A package's place below the widgets folder.
struct PackagePath {
    std::string catalogueName;      // as the catalogue and selected.txt name it: "games\chess.zip"
    std::filesystem::path relative; // as the file system does: "games/chess.zip"
};

// Checks a decoded path from the API: relative, '/' between folders, ending in ".zip" in any
// letter case, with no "..", empty or "." component, no control character and no backslash
// (which the catalogue's names use between folders, so a name holding one would be ambiguous).
// Throws BadPackagePath with the reason.
PackagePath ParsePackagePath(std::string_view path);

// The folder that `relative` goes into below `widgetsDir`, made where missing. Throws
// BadPackagePath when, links resolved, it lies outside the widgets folder or a component is not a
// folder, and Error with the system's reason when it cannot be made.
std::filesystem::path PrepareFolderFor(const std::filesystem::path& widgetsDir,
                                       const PackagePath& path);

// An upload on its way to its place: a hidden file in the target folder whose name never ends in
// ".zip", so no scan takes it for a package while it is incomplete. Removed unless Place() ran.
class StagedPackage {
public:
    StagedPackage(const std::filesystem::path& folder, uint64_t limit);
    ~StagedPackage();
    StagedPackage(const StagedPackage&) = delete;
    StagedPackage& operator=(const StagedPackage&) = delete;

    // Appends body bytes; throws UploadTooLarge past the limit, NoSpaceForUpload on a full disk or
    // quota, Error with the reason otherwise.
    void Write(std::string_view bytes);
    // Flushes the bytes to disk; they can be read at File() from now on.
    void Finish();
    const std::filesystem::path& File() const { return file_; }
    uint64_t Size() const { return size_; }
    // Renames the file to `target` in one step. Without `replace`, a file already there is left
    // alone and PackageInTheWay thrown.
    void Place(const std::filesystem::path& target, bool replace);

private:
    std::filesystem::path file_;
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t limit_;
    bool placed_ = false;
};

// Paths with an upload under way, so that a second upload to the same place is turned away at
// once instead of racing the first. Thread-safe.
class UploadsUnderWay {
public:
    class Claim {
    public:
        Claim(UploadsUnderWay& owner, std::string key) : owner_(&owner), key_(std::move(key)) {}
        ~Claim();
        Claim(Claim&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) {
            other.owner_ = nullptr;
        }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        Claim& operator=(Claim&&) = delete;

    private:
        UploadsUnderWay* owner_;
        std::string key_;
    };
    // Nothing when an upload to the same catalogue name is under way.
    std::optional<Claim> Take(const std::string& catalogueName);

private:
    std::mutex lock_;
    std::set<std::string> paths_;
};

// Moves the package at `widgetsDir`/`path` to `removedDir`/<UTC time stamp>/`path`, keeping its
// name, and returns where it went. The removed folder must be on the widgets folder's file
// system: nothing is copied or deleted. Throws Error with the reason when the move fails.
std::filesystem::path MoveToRemoved(const std::filesystem::path& widgetsDir,
                                    const std::filesystem::path& removedDir,
                                    const PackagePath& path,
                                    std::chrono::system_clock::time_point now);

} // namespace tovimo
