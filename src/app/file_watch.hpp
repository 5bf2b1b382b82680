#pragma once
// Follows one file that other programs may change, and reports each change once it has
// settled.
//
// Programs save in many ways: in place, truncating first and writing a moment later, writing a
// new file and renaming it over the old one, deleting and creating again, or many times in a
// row. Each way sends its own burst of notifications, and a file read in the middle of one may
// be empty or half written. So a notification only starts the wait: the file's stamp (whether
// it exists, its size, its modification time and its identity) is taken again every
// SETTLE_MS, and the change is reported when two stamps in a row agree and differ from the
// stamp last reported. The folder is watched as well as the file, so the watch survives a
// rename or a delete that ends the watch on the file itself.
//
// UI thread only.

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QFileSystemWatcher;
class QTimer;

namespace dovrel {

// What a file looks like from outside: equal stamps mean no change worth reading.
struct FileStamp {
    bool exists = false;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of `file_name` now (a file that cannot be looked at counts as missing).
FileStamp file_stamp(const QString& file_name);

class FileWatch : public QObject {
  public:
    // How long a file must stay as it is before a change counts as settled.
    static constexpr int SETTLE_MS = 500;

    explicit FileWatch(QObject* parent);

    // Follows `file_name` from now on (an empty name follows nothing); its present state is
    // the one changes are measured from.
    void watch(const QString& file_name);
    const QString& file() const { return file_; }
    // Takes the file's present state as known, so that what the window itself just wrote is
    // not reported as a change.
    void take_as_known();

    // Called once per settled change of the followed file.
    std::function<void()> on_settled;
    // Called when looking at the file fails (the failure also goes to standard error).
    std::function<void(const std::string& message)> on_failure;

    // True when no change is being waited on and the file is as last reported: every change
    // made so far has been reported.
    bool up_to_date() const;

  private:
    void noticed();
    void check();

    QFileSystemWatcher* watcher_ = nullptr;
    QTimer* timer_ = nullptr;
    QString file_;
    QString folder_;
    FileStamp known_;                   // the state last reported (or taken as known)
    std::optional<FileStamp> sampled_;  // the state at the last check of a pending change
};

}  // namespace dovrel
