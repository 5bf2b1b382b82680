/*
 * Creates a hidden file beside the destination, takes bytes into it, and moves it to its final
 * name in one of two ways: a rename over what is there, or a move that gives way to an existing
 * name. The open descriptor, the placed flag and the cleanup registration together say who still
 * has to remove the file. Data is flushed and the descriptor closed before a move, and the folder
 * is synced after it. The rest guards destinations and sweeps up old hidden files.
 */
#include "output/pending_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/error.hpp"
#include "common/write_all.hpp"
#include "common/text.hpp"

namespace dovrel {

namespace fs = std::filesystem;

namespace {

// Shared by random_part, which makes the names, and is_pending_file_name, which knows them by
// their length.
constexpr std::size_t RANDOM_CHARS = 16;

// 16 characters of [a-z0-9] from the system's random source: the name cannot be guessed.
std::string random_part() {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[RANDOM_CHARS];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // runs until the array is full.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(ErrorKind::Io, std::string("No random source for a file name: ") +
                                           std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    std::string s(RANDOM_CHARS, 'a');
    for (std::size_t i = 0; i < RANDOM_CHARS; ++i) s[i] = ALPHABET[bytes[i] % 36];
    return s;
}

// A bare name such as "song.mp3" has an empty parent path, which cannot be opened as a folder; "."
// stands for it.
fs::path folder_of(const fs::path& p) {
    return p.parent_path().empty() ? fs::path(".") : p.parent_path();
}

// Makes a rename or link in `dir` last across a power cut.
void sync_folder(const fs::path& dir) noexcept {
    // Failure is ignored here: the file already has its new name, and a caller told of an error
    // would think it had not been placed.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// What a file of this mode is, in a user's words.
const char* kind_of_file(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "a special file";
}

}  // namespace

void require_replaceable(const fs::path& destination) {
    struct stat st {};
    // lstat looks at a link itself and not at its target, so a link to a device is accepted: the
    // rename replaces the link and leaves the device alone.
    if (::lstat(destination.c_str(), &st) != 0) return;  // nothing there (or unreachable: the
                                                         // write itself will say so)
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return;
    throw Error(ErrorKind::Io, "Cannot write " + quoted(destination) + ": it is " +
                                   kind_of_file(st.st_mode) +
                                   ", not a regular file; Dovrel replaces only regular files");
}

void require_not_input(const fs::path& input, const fs::path& output) {
    struct stat in {}, out {};
    // stat follows links, so two different paths to one file end at the same device and inode. If
    // either cannot be reached, there is nothing to compare.
    if (::stat(input.c_str(), &in) != 0 || ::stat(output.c_str(), &out) != 0) return;
    if (in.st_dev != out.st_dev || in.st_ino != out.st_ino) return;
    throw Error(ErrorKind::Io, "Cannot write " + quoted(output) + ": it is the input file " +
                                   quoted(input) +
                                   " itself, which would be replaced; name another output file");
}

std::string random_file_name(std::string_view prefix, std::string_view suffix) {
    return std::string(prefix) + random_part() + std::string(suffix);
}

bool is_pending_file_name(std::string_view name) {
    // The length is 8 + 16 + 4 = 28 characters; the middle 16 are not looked at.
    return name.size() == PENDING_PREFIX.size() + RANDOM_CHARS + PENDING_SUFFIX.size() &&
           name.starts_with(PENDING_PREFIX) && name.ends_with(PENDING_SUFFIX);
}

PendingFile::PendingFile(fs::path destination) : destination_(std::move(destination)) {
    if (destination_.empty()) throw Error(ErrorKind::Io, "No output file was named");
    if (!destination_.has_filename())
        throw Error(ErrorKind::Io, "Cannot write " + quoted(destination_) + ": it names a folder");
    require_replaceable(destination_);
    const fs::path dir = folder_of(destination_);
    // A name that is already taken leads to a fresh one, for at most nine tries; other errors end
    // the loop at once.
    for (int attempt = 0;; ++attempt) {
        path_ = destination_.parent_path() / random_file_name(PENDING_PREFIX, PENDING_SUFFIX);
        // Registered before it exists, so no moment passes where a signal would miss it.
        cleanup_ = CleanupPath(path_);
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) break;
        // Saved first, since the calls that follow may change errno.
        const int err = errno;
        // The file was not created here, so the registration must go: after EEXIST it would remove
        // a file that belongs to someone else.
        cleanup_.release();
        if (err == EEXIST && attempt < 8) continue;
        std::error_code ec;
        if (err == ENOENT && !fs::exists(dir, ec))
            throw Error(ErrorKind::Io, "Cannot write " + quoted(destination_) + ": the folder " +
                                           quoted(dir) + " does not exist");
        fail("write", err);
    }
    // The program began to end while this file was being made: it must not outlive it.
    if (cleanup_shut_down()) {
        ::close(std::exchange(fd_, -1));
        ::unlink(path_.c_str());
        cleanup_.release();
        throw Error(ErrorKind::Other, "The program is shutting down; nothing new is written");
    }
}

// The moved-from object is left with no descriptor and marked as placed, so its destructor neither
// closes nor unlinks what now belongs to the new one.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      placed_(std::exchange(other.placed_, true)),
      cleanup_(std::move(other.cleanup_)) {}

PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_ && !path_.empty()) ::unlink(path_.c_str());
}

void PendingFile::fail(const std::string& what, int err) const {
    throw Error(ErrorKind::Io, "Cannot " + what + " " + quoted(destination_) + ": " +
                                   std::strerror(err));
}

void PendingFile::write(std::string_view bytes) {
    if (fd_ < 0) fail("write", EBADF);
    if (const int err = write_all(fd_, bytes); err != 0) fail("write", err);
}

void PendingFile::replace_contents(std::string_view bytes) {
    if (fd_ < 0) fail("write", EBADF);
    // Both steps are needed: truncating leaves the offset where it was, and the next write would
    // then leave a gap of zeros at the front.
    if (::lseek(fd_, 0, SEEK_SET) < 0 || ::ftruncate(fd_, 0) != 0) fail("write", errno);
    write(bytes);
}

std::string PendingFile::read_contents() const {
    if (fd_ < 0) fail("read back", EBADF);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail("read back", errno);
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        // pread leaves the file offset alone, so a later write still continues where the last one
        // ended.
        const ssize_t n = ::pread(fd_, bytes.data() + got, bytes.size() - got,
                                  static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("read back", errno);
        }
        // The file became shorter after its size was taken; the string is cut to what was read.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

void PendingFile::sync_and_close() {
    if (fd_ < 0) fail("write", EBADF);
    // A file replacing one of the user's keeps its permissions.
    struct stat old {};
    // The new file was created with mode 0666 less the umask; this copies the permission bits of
    // the regular file it is about to replace.
    if (::lstat(destination_.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        ::fchmod(fd_, old.st_mode & 07777);
    // The descriptor is closed even when the flush fails, and the flush error is kept because
    // close may overwrite errno. Setting fd_ to -1 keeps the destructor from closing it again.
    const bool synced = ::fsync(fd_) == 0;
    const int sync_err = errno;
    const bool closed = ::close(std::exchange(fd_, -1)) == 0;
    if (!synced) fail("write", sync_err);
    if (!closed) fail("write", errno);
}

// The flush comes before the rename, so that the destination's name does not point at data that
// has yet to reach the disk. The destination is checked again because it may have changed since
// the constructor looked.
void PendingFile::commit() {
    sync_and_close();
    require_replaceable(destination_);
    if (::rename(path_.c_str(), destination_.c_str()) != 0) fail("write", errno);
    placed_ = true;
    cleanup_.release();
    sync_folder(folder_of(destination_));
}

bool PendingFile::commit_if_free() {
    // Passes a copy, because place_if_free assigns to destination_ while it still uses its
    // argument.
    return commit_if_free(fs::path(destination_));
}

bool PendingFile::place_if_free(const fs::path& destination) {
    // After a name was taken the file is already flushed and closed, so a caller can try again
    // with the next name.
    if (fd_ >= 0) sync_and_close();
    int rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(),
                         RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
        // A file system without the no-replace rename (NFS, SMB): a hard link is made only
        // where no name exists, atomically there as well.
        rc = ::link(path_.c_str(), destination.c_str());
        // A successful link leaves the file under two names, and the hidden one is dropped.
        if (rc == 0) {
            ::unlink(path_.c_str());
        } else if (errno == EPERM || errno == ENOTSUP || errno == ENOSYS) {
            // Nor hard links: the name is taken by an exclusive creation, and the whole file
            // then renamed over that empty file of our own.
            const int fd = ::open(destination.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            rc = fd < 0 ? -1 : 0;
            if (fd >= 0) {
                ::close(fd);
                rc = ::rename(path_.c_str(), destination.c_str());
                if (rc != 0) {
                    // Removing the empty placeholder may change errno, and the checks below need
                    // the error of the rename.
                    const int err = errno;
                    ::unlink(destination.c_str());
                    errno = err;
                }
            }
        }
    }
    if (rc != 0) {
        // Leaves destination_ and placed_ as they were, so the file stays pending.
        if (errno == EEXIST) return false;
        // Set before failing so that the message names the path that was tried.
        destination_ = destination;
        fail("write", errno);
    }
    destination_ = destination;
    placed_ = true;
    sync_folder(folder_of(destination_));
    return true;
}

bool PendingFile::commit_if_free(const fs::path& destination) {
    if (!place_if_free(destination)) return false;
    cleanup_.release();
    return true;
}

std::optional<CleanupPath> PendingFile::claim_name(const fs::path& destination) {
    // The new name is announced before the move and withdrawn if the name is taken or an error is
    // thrown. Unlike commit_if_free, success does not release the registration but returns it to
    // the caller.
    cleanup_.moving_to(destination);
    try {
        if (!place_if_free(destination)) {
            cleanup_.move_failed();
            return std::nullopt;
        }
    } catch (...) {
        cleanup_.move_failed();
        throw;
    }
    return std::move(cleanup_);
}

void remove_stale_pending_files(const fs::path& dir, std::chrono::seconds age) noexcept {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const std::time_t now = std::time(nullptr);
    while (const dirent* e = ::readdir(d)) {
        if (!is_pending_file_name(e->d_name)) continue;
        struct stat st {};
        // The entry is examined and removed relative to the open folder, without following links;
        // what is not a regular file stays.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        // Age counts from the last modification: with the default of one hour, a file last written
        // 3600 seconds ago is removed and one of 3599 stays.
        if (now - st.st_mtime >= age.count()) ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

}  // namespace dovrel
