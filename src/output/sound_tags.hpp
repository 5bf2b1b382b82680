#pragma once
// The score, title and loop points that WAV, FLAC and Ogg Vorbis songs carry, as MP3 songs
// carry theirs in ID3v2 (tags.hpp):
//   FLAC, Ogg Vorbis: Vorbis comments TITLE, ENCODER, DOVREL_SCORE, and LOOPSTART / LOOPLENGTH
//                     (in samples) for a loop;
//   WAV:              a RIFF LIST/INFO chunk with INAM (title), ISFT (software) and DOVR (the
//                     score), in UTF-8.
// Neither text field can hold a NUL byte, which a score may contain: such a score is stored in
// base64 (RFC 4648) instead, as DOVREL_SCORE_BASE64 or DOVB (in MP3 songs, the user text
// "dovrel-score-base64"), and read back byte for byte. A song carries one of the two and is
// read from the one it has.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "output/song_format.hpp"
#include "output/sound_file.hpp"
#include "output/tags.hpp"
#include "score/repeats.hpp"

namespace dovrel {

inline constexpr char SCORE_COMMENT[] = "DOVREL_SCORE";
inline constexpr char SCORE_INFO_ID[] = "DOVR";
inline constexpr char SCORE_COMMENT_BASE64[] = "DOVREL_SCORE_BASE64";
inline constexpr char SCORE_INFO_ID_BASE64[] = "DOVB";

// The largest tag block (a Vorbis comment packet, a RIFF LIST or ID3 chunk) read from a WAV,
// FLAC or Ogg file: the largest score in base64, with room for the other texts. Larger blocks
// are refused by their stated size, before any of them is read.
inline constexpr std::size_t MAX_SOUND_TAG_BYTES =
    4 * ((MAX_EXPANDED_TEXT + 2) / 3) + (std::size_t{1} << 20);

// A score holding a NUL byte as it is stored in a song (MP3 songs too, see tags.hpp): base64.
bool needs_base64(std::string_view score);
std::string score_base64(std::string_view score);
// The score stored as `encoded`; throws dovrel::Error naming the song `name` when it does not
// decode, is larger than any score the reader accepts or is not valid UTF-8.
std::string score_from_base64(const std::string& encoded, const std::string& name);

// `bytes` (a whole file of `format`, not Mp3) with the texts set. Throws dovrel::Error when the
// bytes are no such file.
std::string tagged_sound_file(std::string_view bytes, SongFormat format, const std::string& title,
                              const std::string& score, const std::optional<LoopPoints>& loop);

// The texts a WAV, FLAC or Ogg Vorbis file carries. Throws dovrel::Error when it cannot be read,
// when a block of its tag states more than MAX_SOUND_TAG_BYTES (nothing of it is read then),
// and when its score is larger than any score the reader accepts, damaged, or not valid UTF-8.
SongTags read_sound_file_tags(const std::filesystem::path& path, SongFormat format);

}  // namespace dovrel
