#pragma once
// Package reads on worker threads, ahead of the thread that takes the results in list order.

#include "find_files.h"
#include "read_widget.h"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace tovimo {

// Reads one package: the full path and the path relative to the widgets folder.
using PackageReader =
    std::function<bool(const std::filesystem::path&, std::string_view, WidgetInfo&)>;

struct ReadResult {
    bool ok = false;
    WidgetInfo info;          // empty unless ok, but for the reason a failed read gives
    std::exception_ptr error; // what the reader threw, if it did
};

// Reads files[0..] on worker threads and hands each result to `deliver`, on the worker's thread,
// in whatever order the reads end. Workers stay at most kWindow packages ahead of Taken(), so
// memory stays bounded however large the folder is. Destroying it stops the workers and waits
// for them; nothing is delivered after that.
class ReadAhead {
public:
    static constexpr size_t kWindow = 64;
    using Deliver = std::function<void(size_t index, ReadResult result)>;

    ReadAhead(const std::vector<FoundFile>& files, size_t cut, PackageReader reader,
              Deliver deliver);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The taker has used `count` results: workers may read up to count + kWindow.
    void Taken(size_t count);

private:
    void Work();

    const std::vector<FoundFile>& files_;
    const size_t cut_;
    const PackageReader reader_;
    const Deliver deliver_;
    std::mutex m_;
    std::condition_variable wake_;
    size_t next_ = 0;
    size_t taken_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

} // namespace tovimo
