#pragma once
// The score, title and loop points that WAV, FLAC and Ogg Vorbis songs carry, as MP3 songs
// carry theirs in ID3v2 (tags.hpp):
//   FLAC, Ogg Vorbis: Vorbis comments TITLE, ENCODER, DOVREL_SCORE, and LOOPSTART / LOOPLENGTH
//                     (in samples) for a loop;
//   WAV:              a RIFF LIST/INFO chunk with INAM (title), ISFT (software) and DOVR (the
//                     score), in UTF-8.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "output/song_format.hpp"
#include "output/sound_file.hpp"
#include "output/tags.hpp"

namespace dovrel {

inline constexpr char SCORE_COMMENT[] = "DOVREL_SCORE";
inline constexpr char SCORE_INFO_ID[] = "DOVR";

// `bytes` (a whole file of `format`, not Mp3) with the texts set. Throws dovrel::Error when the
// bytes are no such file.
std::string tagged_sound_file(std::string_view bytes, SongFormat format, const std::string& title,
                              const std::string& score, const std::optional<LoopPoints>& loop);

// The texts a WAV, FLAC or Ogg Vorbis file carries. Throws dovrel::Error when it cannot be read
// or its score is larger than any score the reader accepts or is not valid UTF-8.
SongTags read_sound_file_tags(const std::filesystem::path& path, SongFormat format);

}  // namespace dovrel
