#pragma once
// A catalogue of the songs in a folder, read from their tags and headers alone (never their
// audio): what `dovrel-tool index` lists.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dovrel {

struct CatalogueEntry {
    std::string file;                     // the name in the folder
    std::string format;                   // "MP3", "WAV", "FLAC", "Ogg Vorbis"
    std::string title;                    // empty when the song has none
    std::optional<std::uint64_t> seed;    // a seed-named batch song's seed and number
    std::optional<int> song;
    std::optional<std::string> style;     // known for seed-named batch songs
    double seconds = 0;                   // length by its header
    std::optional<double> loudness_lufs;  // when its tag holds it (batch songs)
    bool has_score = false;
    // Whether the score it carries renders; when it does not, why (the render's own words).
    bool renders = false;
    std::string score_problem;
    // Set for a file that is damaged or cannot be read: what is wrong. The other fields are
    // then empty.
    std::string damage;
};

// Why the MP3 at `path` is shorter than its encoder's header (the Xing or LAME frame) says it
// is: a file cut short by a copy, an upload or a disk that filled. Nothing when it is not, or
// when it has no such header.
std::optional<std::string> mp3_shortfall(const std::filesystem::path& path);

// Whether the folder entry `name` is one the catalogue looks at: a song by its first bytes or
// by its extension (.mp3, .wav, .flac, .ogg, any case), never a hidden pending file.
bool is_catalogue_candidate(const std::filesystem::path& path);

// The entry of one song file. Never throws for the file's content: a damaged or unreadable file
// gets `damage` set.
CatalogueEntry describe_song(const std::filesystem::path& path);

// The entries of every candidate in `dir`, sorted by name. Throws dovrel::Error when the folder
// cannot be listed.
std::vector<CatalogueEntry> catalogue(const std::filesystem::path& dir);

}  // namespace dovrel
