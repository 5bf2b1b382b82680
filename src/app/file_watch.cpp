#include "app/file_watch.hpp"

#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

#include "app/guarded.hpp"

namespace dovrel {

FileStamp file_stamp(const QString& file_name) {
    struct stat st {};
    if (file_name.isEmpty() || ::stat(QFile::encodeName(file_name).constData(), &st) != 0)
        return {};
    FileStamp stamp;
    stamp.exists = true;
    stamp.size = static_cast<std::int64_t>(st.st_size);
    stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    return stamp;
}

FileWatch::FileWatch(QObject* parent) : QObject(parent) {
    watcher_ = new QFileSystemWatcher(this);
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    timer_->setInterval(SETTLE_MS);
    connect(watcher_, &QFileSystemWatcher::fileChanged, this, [this] { noticed(); });
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { noticed(); });
    connect(timer_, &QTimer::timeout, this, [this] {
        guarded([this] { check(); }, [this](const std::string& m) {
            if (on_failure) on_failure(m);
        });
    });
}

void FileWatch::watch(const QString& file_name) {
    timer_->stop();
    sampled_.reset();
    for (const QStringList& paths : {watcher_->files(), watcher_->directories()})
        if (!paths.isEmpty()) watcher_->removePaths(paths);
    file_ = file_name.isEmpty() ? QString() : QFileInfo(file_name).absoluteFilePath();
    folder_ = file_.isEmpty() ? QString() : QFileInfo(file_).absolutePath();
    known_ = file_stamp(file_);
    if (file_.isEmpty()) return;
    if (known_.exists) watcher_->addPath(file_);
    // Renames and deletes in the folder: the watch on the file itself ends with its inode.
    watcher_->addPath(folder_);
}

void FileWatch::take_as_known() {
    known_ = file_stamp(file_);
}

bool FileWatch::up_to_date() const {
    return !timer_->isActive() && known_ == file_stamp(file_);
}

void FileWatch::noticed() {
    if (file_.isEmpty() || timer_->isActive()) return;
    // The wait begins: the file must then stay as it is for a whole interval. A folder change
    // about some other file ends at the first check, which finds the file as it was.
    sampled_ = file_stamp(file_);
    timer_->start();
}

void FileWatch::check() {
    const FileStamp now = file_stamp(file_);
    // A file written under a new inode (renamed over, or deleted and created again) is watched
    // anew; a file that is gone is found again through the folder.
    if (now.exists && !watcher_->files().contains(file_)) watcher_->addPath(file_);
    if (!sampled_ || now != *sampled_) {
        sampled_ = now;
        timer_->start();
        return;
    }
    sampled_.reset();
    if (now == known_) return;
    known_ = now;
    if (on_settled) on_settled();
}

}  // namespace dovrel
