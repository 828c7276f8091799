/*
 * Spreads package reads over worker threads that claim list positions from the shared next_
 * counter, so no position is read twice. Each worker waits until its position is within the window
 * above taken_, reads with the lock released, and passes the outcome on. Taken() moves the window
 * forward; the destructor sets stop_ and joins. The mutex guards next_, taken_ and stop_.
 */
#include "read_ahead.h"

#include <algorithm>
#include <optional>

namespace tovimo {

ReadAhead::ReadAhead(const std::vector<FoundFile>& files, size_t cut, PackageReader reader,
                     Deliver deliver)
    : files_(files), cut_(cut), reader_(std::move(reader)), deliver_(std::move(deliver)) {
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of two. Three
    // files on eight cores start three workers, and an empty list none.
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const size_t workers = std::min<size_t>(cores, files.size());
    for (size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { Work(); });
    }
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard g(m_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) {
        t.join();
    }
}

void ReadAhead::Taken(size_t count) {
    {
        std::lock_guard g(m_);
        // A smaller count never pulls the window back.
        taken_ = std::max(taken_, count);
    }
    wake_.notify_all();
}

void ReadAhead::Work() {
    for (;;) {
        size_t i = 0;
        {
            std::unique_lock l(m_);
            // With taken_ at 0, positions 0 to 63 may start; position 64 waits for Taken(1).
            wake_.wait(
                l, [&] { return stop_ || (next_ < files_.size() && next_ < taken_ + kWindow); });
            if (stop_) {
                return;
            }
            i = next_++;
        }
        ReadResult result;
        try {
            const FoundFile& f = files_[i];
            result.ok = reader_(f.native, std::string_view(f.text).substr(cut_), result.info);
            if (!result.ok) {
                // The reason is moved out before the reset, which drops anything a failed read had
                // half filled in.
                std::optional<BlankReason> why = std::move(result.info.blank);
                result.info = {};
                result.info.blank = std::move(why);
            }
        } catch (...) {
            result.error = std::current_exception();
        }
        // Delivered outside the lock; the destructor waits for this call to return.
        deliver_(i, std::move(result));
    }
}

} // namespace tovimo
