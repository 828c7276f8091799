#pragma once
// Tells when a file of one name in one folder may have been changed by anyone: written and
// closed, or moved in over the old one. It says nothing of who did it; the caller compares what
// it finds with what it wrote itself. Lives on the thread that owns it, in its event loop.

#include <QObject>
#include <filesystem>
#include <memory>
#include <string>

class QSocketNotifier;

namespace tovimo {

class SelectionWatch : public QObject {
    Q_OBJECT
public:
    // Where the folder cannot be watched (no inotify instance left, a folder that is gone) it
    // watches nothing: Watching() is false, and the caller's own checks before a write remain.
    SelectionWatch(const std::filesystem::path& folder, std::string name,
                   QObject* parent = nullptr);
    ~SelectionWatch() override;
    bool Watching() const { return fd_ >= 0; }

signals:
    // Once for each batch of the kernel's notices that names the file (or that lost notices).
    void touched();

private:
    void Drain();

    const std::string name_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace tovimo
