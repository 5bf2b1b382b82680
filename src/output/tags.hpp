#pragma once
// ID3v2 tags that make every MP3 we write carry its own score, so a song can be opened and edited
// again: the title (TIT2), the program as encoding software (TSSE "Dovrel") and the score text in
// a user-text frame (TXXX) described as "dovrel-score".
//
// Tags are added to the encoder's file while it is still pending, after it has been checked and
// before it takes its name (output/export.hpp), so every song under a final name carries its
// score. write_score_tags retags a song in place through a pending file of its own: a failure
// leaves the song as it was.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "output/song_format.hpp"

namespace dovrel {

inline constexpr char SCORE_TAG_DESCRIPTION[] = "dovrel-score";
// A score holding a NUL byte, which ends a text field, is stored in base64 under this name.
inline constexpr char SCORE_TAG_DESCRIPTION_BASE64[] = "dovrel-score-base64";
inline constexpr char ENCODING_SOFTWARE[] = "Dovrel";

// True when these first bytes of a file (ten are enough) are those of an MP3 file: an ID3v2
// tag header, or the header of an MPEG layer III audio frame. No score text starts so: 0xFF is
// never UTF-8, and an ID3v2 header holds control characters.
bool is_mp3_content(std::string_view first_bytes);

// Whether `path` is a song file of a kind Dovrel writes (MP3, WAV, FLAC, Ogg Vorbis), by its
// first bytes: its format, or nothing for any other file or one that cannot be read.
std::optional<SongFormat> song_file_format(const std::filesystem::path& path);

// song_file_format as a phrase ("an MP3 file", "a FLAC file", ...).
std::optional<std::string> song_file_kind(const std::filesystem::path& path);

// Sets the title, the encoding software and the score text in the ID3v2 tag of the MP3 at
// `path`, keeping its audio as it is. Throws dovrel::Error (the file untouched) when the file
// cannot be read, is no MP3, is not writable, or the tagged file cannot be written.
void write_score_tags(const std::filesystem::path& path, const std::string& title,
                      const std::string& score_text);

// The MP3 image `bytes` with the title, the encoding software and the score text set in its
// ID3v2 tag, its audio as it was. Throws dovrel::Error when the bytes are no MP3.
std::string tagged_mp3(std::string_view bytes, const std::string& title,
                       const std::string& score_text);

// The score text that the MP3 at `path` carries; nothing when the file has no ID3v2 tag or its
// tag holds no score. Throws dovrel::Error when the file cannot be read or is no regular file,
// when its tag, or a compressed frame in it, states or inflates to more than any score's tag
// holds (see plain_tag.hpp: nothing is inflated past that), when its score is larger than any
// score the reader accepts, and when its score is not valid UTF-8 text.
std::optional<std::string> read_score_tag(const std::filesystem::path& path);

// What the title and the encoding software read back as, for tests and tools.
struct SongTags {
    std::string title;
    std::string encoding_software;
    std::optional<std::string> score;
};
// Reads MP3, WAV, FLAC and Ogg Vorbis songs alike, by their first bytes.
SongTags read_song_tags(const std::filesystem::path& path);

}  // namespace dovrel
