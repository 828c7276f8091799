#pragma once
// Whether package sizes measured earlier still hold. The kernel tells of every change to the
// folders and files that listed paths go through (inotify), to the links and folders on the way
// to the widgets folder, and of every change of the mount table; the sizes of a generation may be
// used again for as long as no such change has been told since. After one, nothing is vouched
// for until the watches are set again on what the paths lead to now. Where a change could go
// unseen (a full event queue, a watch that could not be added, a network or user-space file
// system, a link leading out of the widgets folder) nothing is vouched for, and every list
// measures afresh.

#include "catalogue.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace tovimo {

class SizeWatch {
public:
    // `enabled` false: never vouches. Off Linux it never does either.
    SizeWatch(std::filesystem::path widgetsDir, bool enabled);
    ~SizeWatch();
    SizeWatch(const SizeWatch&) = delete;
    SizeWatch& operator=(const SizeWatch&) = delete;

    // Takes in every change told so far. Sizes that Cover() vouched for under the generation
    // returned here are still the sizes of now; 0 when nothing can be vouched for. Thread-safe.
    // A change whose system call has returned is told by then, so a request calling this after
    // it arrived sees every change completed before its arrival.
    uint64_t Now();

    // Watches everything the sizes of `rows` depend on. Returns the generation that sizes looked
    // up after this call belong to, or 0 when a change to them could go unseen. Thread-safe.
    uint64_t Cover(const std::vector<Catalogue::ListedRow>& rows);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tovimo
