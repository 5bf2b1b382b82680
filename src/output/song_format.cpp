/*
 * Chooses and names song formats in two independent ways: by a path's extension when writing, and
 * by a file's leading bytes when identifying content. Both path functions compare the lowered
 * extension, and an extension that neither of them knows falls through to MP3.
 */
#include "output/song_format.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "common/error.hpp"
#include "output/tags.hpp"

namespace dovrel {

namespace {

// The extension must be stored in lower case with its dot, since it is compared with
// lower_extension's result; the kind is the text put in parentheses in the refusal.
struct UnwrittenKind {
    std::string_view extension;
    std::string_view kind;
};

// Kinds of file whose extension promises something other than MP3 data.
constexpr UnwrittenKind UNWRITTEN_KINDS[] = {
    {".opus", "Opus"},         {".oga", "Ogg audio; Ogg Vorbis is .ogg"},
    {".spx", "Speex"},         {".m4a", "MPEG-4 audio"},
    {".m4b", "MPEG-4 audio"},  {".mp4", "MPEG-4"},
    {".aac", "AAC"},           {".aif", "AIFF"},
    {".aiff", "AIFF"},         {".aifc", "AIFF"},
    {".wma", "Windows Media"}, {".ape", "Monkey's Audio"},
    {".wv", "WavPack"},        {".mka", "Matroska"},
    {".webm", "WebM"},         {".caf", "Core Audio"},
    {".au", "Sun audio"},      {".mp2", "MPEG layer II"},
    {".ac3", "AC-3"},          {".amr", "AMR"},
    {".mid", "MIDI (dovrel-tool midi writes those)"},
    {".midi", "MIDI (dovrel-tool midi writes those)"},
    {".dovrel", "score (a song there would replace a score's name)"},
};

// Only the last extension counts, so "a.wav.mp3" gives ".mp3", and a bare ".wav" is a name without
// an extension. The unsigned char parameter matters because tolower is undefined for negative
// values.
std::string lower_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

}  // namespace

void require_written_format(const std::filesystem::path& path) {
    const std::string ext = lower_extension(path);
    for (const UnwrittenKind& k : UNWRITTEN_KINDS) {
        if (ext != k.extension) continue;
        throw Error(ErrorKind::InvalidValue,
                    "Cannot write \"" + path.string() + "\": Dovrel does not write " +
                        std::string(k.extension) + " files (" + std::string(k.kind) +
                        "); it writes WAV (.wav), FLAC (.flac), Ogg Vorbis (.ogg) and MP3 (.mp3, or "
                        "a name without an extension)");
    }
}

// Refuses nothing: ".opus" comes back as Mp3 here, so a writer calls require_written_format first,
// as encode_song_file does.
SongFormat format_for_path(const std::filesystem::path& path) {
    const std::string ext = lower_extension(path);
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
    // Reached only by a value outside the enumerators.
    return "MP3";
}

std::optional<SongFormat> sniff_song_format(std::string_view head) {
    // Bytes 4 to 7 hold the chunk size and are skipped. The length test matters because substr
    // throws when its start lies past the end; the checks from 0 below merely get a shorter view.
    if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WAVE")
        return SongFormat::Wav;
    if (head.substr(0, 4) == "fLaC") return SongFormat::Flac;
    if (head.substr(0, 4) == "OggS") return SongFormat::Ogg;
    if (is_mp3_content(head)) return SongFormat::Mp3;
    return std::nullopt;
}

}  // namespace dovrel
