#include "output/song_format.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "output/tags.hpp"

namespace dovrel {

SongFormat format_for_path(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".wav") return SongFormat::Wav;
    if (ext == ".flac") return SongFormat::Flac;
    if (ext == ".ogg") return SongFormat::Ogg;
    return SongFormat::Mp3;
}

std::string_view format_name(SongFormat format) {
    switch (format) {
        case SongFormat::Mp3: return "MP3";
        case SongFormat::Wav: return "WAV";
        case SongFormat::Flac: return "FLAC";
        case SongFormat::Ogg: return "Ogg Vorbis";
    }
    return "MP3";
}

std::optional<SongFormat> sniff_song_format(std::string_view head) {
    if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WAVE")
        return SongFormat::Wav;
    if (head.substr(0, 4) == "fLaC") return SongFormat::Flac;
    if (head.substr(0, 4) == "OggS") return SongFormat::Ogg;
    if (is_mp3_content(head)) return SongFormat::Mp3;
    return std::nullopt;
}

}  // namespace dovrel
