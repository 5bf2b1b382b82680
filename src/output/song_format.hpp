#pragma once
// The kinds of song file Dovrel writes, chosen by the output's extension.

#include <filesystem>
#include <optional>
#include <string_view>

namespace dovrel {

enum class SongFormat { Mp3, Wav, Flac, Ogg };

// ".wav", ".flac" and ".ogg" (any case) name those formats; every other name is an MP3.
SongFormat format_for_path(const std::filesystem::path& path);

std::string_view format_name(SongFormat format);

// Refuses (dovrel::Error(InvalidValue)) an output name whose extension is that of a kind of file
// Dovrel does not write (".opus", ".m4a", ".aiff", ".mid", ".dovrel", ... any case): such a name
// would otherwise get MP3 data under a misleading name. The message lists what Dovrel writes.
// Names without an extension, ".mp3" and extensions of no known audio kind stay MP3s.
void require_written_format(const std::filesystem::path& path);

// What the first bytes of a file (twelve are enough) say it is; nothing for none of these.
std::optional<SongFormat> sniff_song_format(std::string_view head);

}  // namespace dovrel
