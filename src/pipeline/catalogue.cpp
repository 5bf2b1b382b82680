/*
 * Turns a folder of songs into sorted entries, one per candidate file. Candidates are picked by
 * name and first bytes, then each is described in stages: format, audio header, MP3 length check,
 * tags, and last a trial load of the score it carries. A fault in the file ends its description as
 * damage, while a fault in the score is noted beside the fields already read, so one bad song does
 * not stop the listing.
 */
#include "pipeline/catalogue.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include <taglib/fileref.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/xingheader.h>

#include "common/error.hpp"
#include "output/pending_file.hpp"
#include "output/song_format.hpp"
#include "output/tags.hpp"
#include "pipeline/batch.hpp"
#include "score/render_check.hpp"
#include "synth/render.hpp"

namespace dovrel {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes of non-ASCII names can be.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The loudness a tag holds under LOUDNESS_TAG_DESCRIPTION (TXXX in MP3, a comment of that
// name elsewhere): TagLib names both by the description in capitals.
std::optional<double> tagged_loudness(const TagLib::PropertyMap& properties) {
    std::string key = LOUDNESS_TAG_DESCRIPTION;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Both spellings are tried in turn, and a missing, empty or unreadable value under the first
    // still lets the second answer.
    for (const std::string& name : {key, std::string("DOVREL_LOUDNESS")}) {
        const auto it = properties.find(TagLib::String(name, TagLib::String::UTF8));
        if (it == properties.end() || it->second.isEmpty()) continue;
        const std::string text = it->second.front().to8Bit(true);
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text has to be one number: "-14.2" is taken, "-14.2 LUFS" is not. from_chars
        // also accepts "inf" and "nan", hence the finite test.
        if (ec == std::errc{} && end == text.data() + text.size() && std::isfinite(value))
            return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> mp3_shortfall(const fs::path& path) {
    TagLib::MPEG::File file(path.c_str(), true, TagLib::AudioProperties::Average);
    const TagLib::MPEG::Properties* props = file.audioProperties();
    if (!props || !props->xingHeader() || !props->xingHeader()->isValid()) return std::nullopt;
    const long long stated = props->xingHeader()->totalSize();
    const long long first = file.firstFrameOffset();
    std::error_code ec;
    // On failure file_size returns a meaningless value, so `ec` is tested before the size is used.
    const auto size = static_cast<long long>(fs::file_size(path, ec));
    if (ec || first < 0) return std::nullopt;
    // The stated size counts from the first frame on; a trailing tag only adds to what is there.
    const long long audio = size - first;
    // Up to 4 missing bytes are tolerated: with 1000 stated, 996 present passes and 995 is
    // reported. A stated size of 0 gives nothing to compare with.
    if (stated > 0 && audio + 4 < stated)
        return "its audio is " + std::to_string(audio) + " bytes where its header states " +
               std::to_string(stated) + ": the file is cut short";
    return std::nullopt;
}

bool is_catalogue_candidate(const fs::path& path) {
    const std::string name = path.filename().string();
    // Tested before the extension, so a pending file is skipped even if it is named like a song.
    if (is_pending_file_name(name)) return false;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    const std::string ext = lower(path.extension().string());
    // The extension alone is enough, without looking at the content: an .mp3 whose first bytes are
    // ruined stays in the listing and describe_song reports it as damaged.
    if (ext == ".mp3" || ext == ".wav" || ext == ".flac" || ext == ".ogg") return true;
    return song_file_kind(path).has_value();
}

CatalogueEntry describe_song(const fs::path& path) {
    CatalogueEntry entry;
    entry.file = path.filename().string();
    const std::optional<std::string> kind = song_file_kind(path);
    if (!kind) {
        entry.damage = "no song file (MP3, WAV, FLAC or Ogg Vorbis) by its content";
        return entry;
    }
    // Drops the article, then the last word: "an MP3 file" becomes "MP3 file", then "MP3".
    entry.format = kind->substr(kind->find(' ') + 1);
    entry.format = entry.format.substr(0, entry.format.rfind(" file"));
    try {
        TagLib::FileRef ref(path.c_str(), true, TagLib::AudioProperties::Average);
        if (ref.isNull() || !ref.audioProperties() || ref.audioProperties()->lengthInMilliseconds() <= 0) {
            entry.damage = "its header describes no audio";
            return entry;
        }
        if (entry.format == "MP3") {
            if (std::optional<std::string> short_by = mp3_shortfall(path)) {
                entry.damage = *short_by;
                return entry;
            }
        }
        entry.seconds = ref.audioProperties()->lengthInMilliseconds() / 1000.0;
        entry.loudness_lufs = tagged_loudness(ref.file()->properties());
        const SongTags tags = read_song_tags(path);
        entry.title = tags.title;
        if (tags.score) {
            entry.has_score = true;
            if (const std::optional<SeedSongOrigin> origin = seed_song_origin(*tags.score)) {
                entry.seed = origin->seed;
                entry.song = origin->song;
                entry.style = origin->style;
            }
            // Caught here and not by the outer handler, which would wipe the title, length and
            // loudness: a score that fails to load leaves the song itself undamaged.
            try {
                const ParsedScore score = load_score(std::nullopt, *tags.score);
                if (const std::optional<RenderRefusal> refusal = render_refusal(score))
                    entry.score_problem = refusal->message;
                else
                    entry.renders = true;
            } catch (const std::exception& e) {
                entry.score_problem = e.what();
            }
        }
    } catch (const std::exception& e) {
        // Starts from a blank entry, since the exception may have come after some fields were
        // filled.
        entry = CatalogueEntry{};
        entry.file = path.filename().string();
        entry.damage = e.what();
    }
    return entry;
}

std::vector<CatalogueEntry> catalogue(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw Error(ErrorKind::Io, "Cannot list " + dir.string() + ": " + ec.message());
    std::vector<fs::path> songs;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw Error(ErrorKind::Io, "Cannot list " + dir.string() + ": " + ec.message());
        if (is_catalogue_candidate(it->path())) songs.push_back(it->path());
    }
    // Directory order is unspecified. Paths compare as text, not by number, so lofi_1000.mp3 comes
    // before lofi_999.mp3.
    std::sort(songs.begin(), songs.end());
    std::vector<CatalogueEntry> out;
    out.reserve(songs.size());
    for (const fs::path& song : songs) out.push_back(describe_song(song));
    return out;
}

}  // namespace dovrel
