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

// What the first bytes of a file (twelve are enough) say it is; nothing for none of these.
std::optional<SongFormat> sniff_song_format(std::string_view head);

}  // namespace dovrel
