#include "output/tags.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/textidentificationframe.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/readable_file.hpp"
#include "common/text.hpp"
#include "output/pending_file.hpp"
#include "output/plain_tag.hpp"
#include "output/song_format.hpp"
#include "output/sound_tags.hpp"
#include "score/repeats.hpp"
#include "score/text_file.hpp"

namespace dovrel {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

TagLib::String utf8(const std::string& s) {
    return TagLib::String(s, TagLib::String::UTF8);
}

std::string from_tag(const TagLib::String& s) {
    return s.to8Bit(true);
}

// The whole file, or an Error naming it.
std::string read_bytes(const fs::path& path) {
    try {
        return read_file_bytes(path);
    } catch (const Error& e) {
        throw Error(ErrorKind::Io, "Cannot read " + quoted(path) + ": " + e.what());
    }
}

constexpr std::string_view TAG_FAILURE = "Cannot tag the song: ";

void set_text_frame(TagLib::ID3v2::Tag& tag, const char* id, const std::string& text) {
    tag.removeFrames(id);
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
    frame->setText(utf8(text));
    tag.addFrame(frame);  // the tag owns it from here on
}

// A user's file, read only when it is a regular file (see ReadableFile); errors name it.
std::unique_ptr<ReadableFile> open_song(const fs::path& path) {
    try {
        return std::make_unique<ReadableFile>(path);
    } catch (const Error& e) {
        throw Error(ErrorKind::Io, "Cannot read " + quoted(path) + ": " + e.what());
    }
}

// `out` and the file's next bytes, until it holds `n` bytes or the file ends.
std::string read_up_to(ReadableFile& file, const fs::path& path, std::size_t n,
                       std::string out = {}) {
    char buffer[1 << 16];
    try {
        while (out.size() < n)
            if (const std::size_t got = file.read(buffer, std::min(sizeof buffer, n - out.size())))
                out.append(buffer, got);
            else
                break;
    } catch (const Error& e) {
        throw Error(ErrorKind::Io, "Cannot read " + quoted(path) + ": " + e.what());
    }
    return out;
}

std::string first_bytes(const fs::path& path, std::size_t n) {
    const auto file = open_song(path);
    return read_up_to(*file, path, n);
}

// The ID3v2 tag at the start of the file at `path` as stored, cut short where the file ends,
// or nothing when the file starts with no tag. Only a regular file is read: a named pipe
// would keep the reader waiting for a writer, a device could give bytes for ever.
std::string stored_tag(const fs::path& path) {
    const auto file = open_song(path);
    std::string tag = read_up_to(*file, path, 10);
    if (tag.size() < 10) return {};
    const std::size_t wanted = id3v2_tag_size(tag);
    if (wanted == 0) return {};
    if (wanted - 10 > MAX_TAG_BYTES) {
        throw Error(ErrorKind::Range, "The tag of " + quoted(path) +
                                          " is larger than any score Dovrel reads (" +
                                          std::to_string(wanted) + " bytes)");
    }
    tag.reserve(wanted);
    return read_up_to(*file, path, wanted, std::move(tag));
}

}  // namespace

bool is_mp3_content(std::string_view b) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    // An ID3v2 header: "ID3", major version 2 to 4, a revision, flags, and a size of four
    // seven-bit bytes. Bytes 3 and 4 are control characters no score holds.
    if (b.size() >= 10 && b.substr(0, 3) == "ID3") {
        if (at(3) < 2 || at(3) > 4 || at(4) == 0xFF) return false;
        for (std::size_t i = 6; i < 10; ++i)
            if (at(i) & 0x80) return false;
        return true;
    }
    // An MPEG audio frame of layer III: 11 sync bits, a version that is not the reserved one.
    // (The UTF-16 byte order mark FF FE would be layer I, so such text is not taken for audio.)
    return b.size() >= 2 && at(0) == 0xFF && (at(1) & 0xE0) == 0xE0 && (at(1) & 0x18) != 0x08 &&
           (at(1) & 0x06) == 0x02;
}

void write_score_tags(const fs::path& link_or_path, const std::string& title,
                      const std::string& score_text) {
    // A link to a song tags the song; the link stays a link.
    std::error_code ec;
    const fs::path path =
        fs::is_symlink(link_or_path, ec) ? fs::canonical(link_or_path, ec) : link_or_path;
    if (ec) {
        throw Error(ErrorKind::Io, "Cannot tag " + quoted(link_or_path) + ": " + ec.message());
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw Error(ErrorKind::Io, "Cannot tag " + quoted(path) + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode))
        throw Error(ErrorKind::Io, "Cannot tag " + quoted(path) + ": it is no regular file");
    // The file is replaced by a new one, which a folder's permission would allow even for a file
    // that its owner made read-only: ask the file itself.
    if (::access(path.c_str(), W_OK) != 0)
        throw Error(ErrorKind::Io, "Cannot tag " + quoted(path) + ": " + errno_text(errno));

    std::string tagged;
    try {
        tagged = tagged_mp3(read_bytes(path), title, score_text);
    } catch (const Error& e) {
        std::string reason = e.what();
        if (reason.starts_with(TAG_FAILURE)) reason.erase(0, TAG_FAILURE.size());
        throw Error(e.kind(), "Cannot tag " + quoted(path) + ": " + reason);
    }
    // Readers see the old file or the new one, never half of one; the new one keeps the old
    // one's permissions.
    PendingFile replacement(path);
    replacement.write(tagged);
    replacement.commit();
}

std::string tagged_mp3(std::string_view bytes, const std::string& title,
                       const std::string& score_text) {
    if (!is_mp3_content(bytes))
        throw Error(ErrorKind::InvalidValue, std::string(TAG_FAILURE) + "it is no MP3 file");
    TagLib::ByteVectorStream stream(
        TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size())));
    TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid())
        throw Error(ErrorKind::InvalidValue, std::string(TAG_FAILURE) + "it is no MP3 file");

    TagLib::ID3v2::Tag& tag = *file.ID3v2Tag(true);
    set_text_frame(tag, "TIT2", title);
    set_text_frame(tag, "TSSE", ENCODING_SOFTWARE);
    for (const char* description : {SCORE_TAG_DESCRIPTION, SCORE_TAG_DESCRIPTION_BASE64})
        if (auto* old = TagLib::ID3v2::UserTextIdentificationFrame::find(&tag, description))
            tag.removeFrame(old);
    // The frame's text fields are separated by NULs, and empty ones are lost: a score holding a
    // NUL goes in base64.
    const bool encoded = needs_base64(score_text);
    auto* score = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
    score->setDescription(encoded ? SCORE_TAG_DESCRIPTION_BASE64 : SCORE_TAG_DESCRIPTION);
    score->setText(encoded ? TagLib::String(score_base64(score_text), TagLib::String::Latin1)
                           : utf8(score_text));
    tag.addFrame(score);

    if (!file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4,
                   TagLib::File::DoNotDuplicate))
        throw Error(ErrorKind::Io, std::string(TAG_FAILURE) + "the tag could not be made");
    const TagLib::ByteVector& out = *stream.data();
    return std::string(out.data(), out.size());
}

std::optional<SongFormat> song_file_format(const fs::path& path) {
    try {
        return sniff_song_format(first_bytes(path, 12));
    } catch (const Error&) {
    }
    return std::nullopt;
}

std::optional<std::string> song_file_kind(const fs::path& path) {
    const std::optional<SongFormat> format = song_file_format(path);
    if (!format) return std::nullopt;
    const std::string name(format_name(*format));
    const bool vowel = name.front() == 'M' || name.front() == 'O';  // "an MP3", "an Ogg"
    return (vowel ? "an " : "a ") + name + " file";
}

SongTags read_song_tags(const fs::path& path) {
    if (const auto format = sniff_song_format(first_bytes(path, 12));
        format && *format != SongFormat::Mp3)
        return read_sound_file_tags(path, *format);
    SongTags out;
    // The library reads the tag rewritten without compression: it inflates nothing itself.
    const TagLib::ByteVector plain = [&] {
        const std::string tag = plain_id3v2_tag(stored_tag(path), quoted(path));
        return TagLib::ByteVector(tag.data(), static_cast<unsigned int>(tag.size()));
    }();
    if (plain.isEmpty()) return out;
    TagLib::ByteVectorStream stream(plain);
    TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    TagLib::ID3v2::Tag* tag = file.ID3v2Tag(false);
    if (tag == nullptr) return out;
    out.title = from_tag(tag->title());
    const auto& software = tag->frameListMap()["TSSE"];
    if (!software.isEmpty()) out.encoding_software = from_tag(software.front()->toString());
    if (auto* frame = TagLib::ID3v2::UserTextIdentificationFrame::find(
            tag, SCORE_TAG_DESCRIPTION_BASE64)) {
        const TagLib::StringList fields = frame->fieldList();
        out.score = score_from_base64(fields.size() > 1 ? fields[1].to8Bit(false) : std::string(),
                                      quoted(path));
    } else if (auto* frame =
                   TagLib::ID3v2::UserTextIdentificationFrame::find(tag, SCORE_TAG_DESCRIPTION)) {
        // The frame's fields are its description, then the text; a NUL in the text separates
        // fields in the tag, so the fields after the description are joined by NULs again.
        TagLib::StringList fields = frame->fieldList();
        std::string text;
        bool first = true;
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            if (it == fields.begin() && *it == frame->description()) continue;
            if (!first) text += '\0';
            first = false;
            text += from_tag(*it);
        }
        if (text.size() > MAX_EXPANDED_TEXT) {
            throw Error(ErrorKind::Range,
                        "The score in " + quoted(path) + " is larger than any score Dovrel reads");
        }
        out.score = std::move(text);
    }
    return out;
}

std::optional<std::string> read_score_tag(const fs::path& path) {
    return read_song_tags(path).score;
}

}  // namespace dovrel
