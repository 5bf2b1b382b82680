#pragma once
// One way to write an output file: whole or absent.
//
// A PendingFile is a new file made exclusively (never through a link) under a hidden,
// unpredictable name in the destination's folder. The writer fills it, and only when it is
// complete and checked is it moved into place in one step: a rename over the destination for a
// path the user named, or a move that never replaces anything for numbered songs. Until then
// the destination keeps exactly what it held. A PendingFile dropped without being moved into
// place removes its file, and so do an interrupting signal and the window's close sequence
// (common/cleanup.hpp). After a hard kill only such hidden files can remain; they carry
// PENDING_PREFIX and PENDING_SUFFIX so that `remove_stale_pending_files` can find them later.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/cleanup.hpp"

namespace dovrel {

inline constexpr std::string_view PENDING_PREFIX = ".dovrel-";
inline constexpr std::string_view PENDING_SUFFIX = ".tmp";

// prefix + 16 characters of [a-z0-9] from the system's random source + suffix: a name no one
// can guess.
std::string random_file_name(std::string_view prefix, std::string_view suffix);

// Whether a file name is one that PendingFile makes.
bool is_pending_file_name(std::string_view name);

class PendingFile {
  public:
    // Creates the hidden file beside `destination`. Throws dovrel::Error(Io) when the folder
    // does not exist or refuses the file, or when `destination` is empty.
    explicit PendingFile(std::filesystem::path destination);
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    // Removes the file unless it was moved into place.
    ~PendingFile();

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& destination() const { return destination_; }
    int fd() const { return fd_; }

    // Appends bytes; throws dovrel::Error(Io) naming the destination.
    void write(std::string_view bytes);
    // Replaces everything written so far (what another program wrote into the file too).
    void replace_contents(std::string_view bytes);
    // The file's current content.
    std::string read_contents() const;

    // Flushes the file to the disk and renames it over the destination. Throws
    // dovrel::Error(Io) (the destination untouched) when that fails.
    void commit();
    // Flushes the file and moves it into place only when nothing has the destination's name;
    // false (and the file still pending) when the name is taken. Throws dovrel::Error(Io) on
    // any other failure. With a path, that path in the same folder becomes the destination.
    bool commit_if_free();
    bool commit_if_free(const std::filesystem::path& destination);
    // commit_if_free to `destination`, keeping the file registered for removal on interruption
    // under its new name: the registration is handed over when the file is placed (nothing
    // when the name was taken), with no moment in between where an interruption would miss it.
    std::optional<CleanupPath> claim_name(const std::filesystem::path& destination);

  private:
    bool place_if_free(const std::filesystem::path& destination);
    void sync_and_close();
    [[noreturn]] void fail(const std::string& what, int err) const;

    std::filesystem::path destination_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool placed_ = false;
    CleanupPath cleanup_;
};

// Refuses (dovrel::Error(Io), naming it) a destination that exists and is neither a regular file
// nor a symbolic link: a named pipe, a device such as /dev/null, a socket or a folder. Writing
// there would replace a system file or hand a song to whatever reads the pipe. A link is replaced
// by the new file, as any regular file is; nothing at the destination is fine. PendingFile asks
// this when it is made and again just before it takes the destination's name.
void require_replaceable(const std::filesystem::path& destination);

// Refuses (dovrel::Error(Io)) an output that is the input file itself: the same file by device
// and inode, through any symbolic or hard link. Writing it would replace what is being read
// (a score with its own song). An output that does not exist yet is fine.
void require_not_input(const std::filesystem::path& input, const std::filesystem::path& output);

// Removes this program's hidden pending files in `dir` that are older than `age`: the remains
// of runs that were killed outright. Files of running writers are younger. Never fails.
void remove_stale_pending_files(const std::filesystem::path& dir,
                                std::chrono::seconds age = std::chrono::hours(1)) noexcept;

}  // namespace dovrel
