#include "output/sound_tags.hpp"

#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/infotag.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tfilestream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/text.hpp"
#include "score/repeats.hpp"
#include "score/text_file.hpp"

namespace dovrel {

// A text field ends at a NUL byte; a score holding one is stored in base64.
bool needs_base64(std::string_view score) {
    return score.find('\0') != std::string_view::npos;
}

std::string score_base64(std::string_view score) {
    const TagLib::ByteVector raw(score.data(), static_cast<unsigned int>(score.size()));
    const TagLib::ByteVector encoded = raw.toBase64();
    return std::string(encoded.data(), encoded.size());
}

namespace {

void check_score_size(std::size_t size, const std::string& name) {
    if (size > MAX_EXPANDED_TEXT)
        throw Error(ErrorKind::Range,
                    "The score in " + name + " is larger than any score Dovrel reads");
}

void require_utf8_score(std::string_view score, const std::string& name) {
    const std::size_t bad = find_invalid_utf8(score);
    if (bad != score.size())
        throw Error(ErrorKind::InvalidValue,
                    "The song " + name +
                        " holds a score that is not valid UTF-8 text (invalid byte at offset " +
                        std::to_string(bad) + " of the score)");
}

}  // namespace

std::string score_from_base64(const std::string& encoded, const std::string& name) {
    // Four characters for every three bytes (less the padding): too large a score is refused
    // before anything is decoded.
    if (encoded.size() / 4 * 3 > MAX_EXPANDED_TEXT + 2) check_score_size(encoded.size(), name);
    const TagLib::ByteVector raw = TagLib::ByteVector::fromBase64(
        TagLib::ByteVector(encoded.data(), static_cast<unsigned int>(encoded.size())));
    if (raw.isEmpty() && !encoded.empty())
        throw Error(ErrorKind::InvalidValue,
                    "The song " + name + " holds a damaged score (its base64 text does not decode)");
    std::string score(raw.data(), raw.size());
    check_score_size(score.size(), name);
    require_utf8_score(score, name);
    return score;
}

namespace {

TagLib::String utf8(const std::string& s) {
    return TagLib::String(s, TagLib::String::UTF8);
}

// RIFF INFO texts in UTF-8 rather than the library's default Latin-1, so any score survives.
class Utf8InfoText : public TagLib::RIFF::Info::StringHandler {
  public:
    TagLib::String parse(const TagLib::ByteVector& data) const override {
        int end = static_cast<int>(data.size());
        while (end > 0 && data[end - 1] == '\0') --end;
        return TagLib::String(data.mid(0, static_cast<unsigned>(end)), TagLib::String::UTF8);
    }
    TagLib::ByteVector render(const TagLib::String& s) const override {
        return s.data(TagLib::String::UTF8);
    }
};

void use_utf8_info_text() {
    static std::once_flag once;
    static const Utf8InfoText handler;
    std::call_once(once, [] { TagLib::RIFF::Info::Tag::setStringHandler(&handler); });
}

TagLib::String base64_of(const std::string& bytes) {
    return TagLib::String(score_base64(bytes), TagLib::String::Latin1);
}

std::string score_in_base64_field(const TagLib::String& text, const std::string& name) {
    return score_from_base64(text.to8Bit(false), name);
}

// A plain score field that reads as empty: the tag library gives nothing for text that is not
// valid UTF-8, and Dovrel never stores an empty score.
[[noreturn]] void empty_score_field(const std::string& name) {
    throw Error(ErrorKind::InvalidValue,
                "The song " + name + " holds a score that is not valid UTF-8 text (or is empty)");
}

void set_comments(TagLib::Ogg::XiphComment& c, const std::string& title, const std::string& score,
                  const std::optional<LoopPoints>& loop) {
    c.addField("TITLE", utf8(title), true);
    c.addField("ENCODER", ENCODING_SOFTWARE, true);
    c.removeFields(SCORE_COMMENT);
    c.removeFields(SCORE_COMMENT_BASE64);
    if (needs_base64(score))
        c.addField(SCORE_COMMENT_BASE64, base64_of(score), true);
    else
        c.addField(SCORE_COMMENT, utf8(score), true);
    c.removeFields("LOOPSTART");
    c.removeFields("LOOPLENGTH");
    if (loop) {
        c.addField("LOOPSTART", TagLib::String(std::to_string(loop->start)), true);
        c.addField("LOOPLENGTH", TagLib::String(std::to_string(loop->length)), true);
    }
}

std::optional<std::string> field(const TagLib::Ogg::XiphComment* c, const char* name) {
    if (!c) return std::nullopt;
    const auto& map = c->fieldListMap();
    const auto it = map.find(name);
    if (it == map.end() || it->second.isEmpty()) return std::nullopt;
    return it->second.front().to8Bit(true);
}

std::optional<TagLib::String> raw_field(const TagLib::Ogg::XiphComment* c, const char* name) {
    if (!c) return std::nullopt;
    const auto& map = c->fieldListMap();
    const auto it = map.find(name);
    if (it == map.end() || it->second.isEmpty()) return std::nullopt;
    return it->second.front();
}

std::uint32_t le32(const char* b) {
    const auto* u = reinterpret_cast<const unsigned char*>(b);
    return static_cast<std::uint32_t>(u[0]) | static_cast<std::uint32_t>(u[1]) << 8 |
           static_cast<std::uint32_t>(u[2]) << 16 | static_cast<std::uint32_t>(u[3]) << 24;
}

// Refuses a score field that the tag library dropped: it leaves out a comment whose text is not
// valid UTF-8, which would read as a song without a score. `block` is the comment block as
// stored (vendor length and text, count, then each comment's length and "NAME=value").
void check_dropped_score(std::string_view block, const std::string& name) {
    std::size_t at = 0;
    auto next = [&](std::size_t n) -> std::optional<std::string_view> {
        if (block.size() - at < n) return std::nullopt;
        const std::string_view part = block.substr(at, n);
        at += n;
        return part;
    };
    const auto vendor = next(4);
    if (!vendor || !next(le32(vendor->data()))) return;
    const auto count = next(4);
    if (!count) return;
    const std::string key = std::string(SCORE_COMMENT) + "=";
    for (std::uint32_t i = 0; i < le32(count->data()); ++i) {
        const auto length = next(4);
        if (!length) return;
        const auto comment = next(le32(length->data()));
        if (!comment) return;
        if (comment->size() < key.size()) continue;
        std::string head(comment->substr(0, key.size()));
        for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (head != key) continue;
        require_utf8_score(comment->substr(key.size()), name);
    }
}

// The Vorbis comment block of a FLAC file as stored, found by the metadata block headers.
std::string flac_comment_block(TagLib::File& file) {
    file.seek(4);
    for (int blocks = 0; blocks < 1024; ++blocks) {
        const TagLib::ByteVector header = file.readBlock(4);
        if (header.size() < 4) break;
        const auto type = static_cast<unsigned char>(header[0]) & 0x7F;
        const unsigned long length = header.toUInt(1U, 3U, true);
        if (type == 4) {
            const TagLib::ByteVector block = file.readBlock(length);
            return std::string(block.data(), block.size());
        }
        if (static_cast<unsigned char>(header[0]) & 0x80) break;  // the last block
        file.seek(static_cast<long>(length), TagLib::File::Current);
    }
    return {};
}

// `raw_block` gives the comment block as stored, asked only when no score was read.
template <class RawBlock>
SongTags tags_of(const TagLib::Ogg::XiphComment* c, const std::string& name,
                 RawBlock&& raw_block) {
    SongTags out;
    out.title = field(c, "TITLE").value_or("");
    out.encoding_software = field(c, "ENCODER").value_or("");
    if (const auto encoded = raw_field(c, SCORE_COMMENT_BASE64)) {
        out.score = score_in_base64_field(*encoded, name);
    } else if (const auto plain = raw_field(c, SCORE_COMMENT)) {
        if (plain->isEmpty()) empty_score_field(name);
        out.score = plain->to8Bit(true);
    } else {
        check_dropped_score(raw_block(), name);
    }
    return out;
}

[[noreturn]] void tag_too_large(const std::string& name, std::uint64_t size) {
    throw Error(ErrorKind::Range, "The tag of " + name + " is larger than any score Dovrel reads (" +
                                      std::to_string(size) + " bytes)");
}

// The chunks of a WAV file whose contents the tag library reads whole (LIST, ID3, fmt), by the
// sizes their headers state; only the eight-byte chunk headers are read.
// The id and stated size of the RIFF chunk at `at`; nothing past the end of the file.
std::optional<std::pair<std::string, std::uint64_t>> riff_chunk_at(std::ifstream& in,
                                                                   std::uint64_t at) {
    char chunk[8];
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(chunk, 8)) return std::nullopt;
    return std::pair{std::string(chunk, 4), std::uint64_t{le32(chunk + 4)}};
}

// The chunks of a WAV file whose contents the tag library reads whole (LIST, ID3, fmt), by the
// sizes their headers state, and the score texts in a LIST/INFO chunk by theirs; only chunk
// headers are read.
void check_riff_chunks(std::ifstream& in, const std::string& name) {
    for (std::uint64_t at = 12;;) {
        const auto chunk = riff_chunk_at(in, at);
        if (!chunk) return;
        const auto& [id, size] = *chunk;
        if ((id == "LIST" || id == "ID3 " || id == "id3 " || id == "fmt ") &&
            size > MAX_SOUND_TAG_BYTES)
            tag_too_large(name, size);
        char type[4];
        if (id == "LIST" && in.read(type, 4) && std::string_view(type, 4) == "INFO") {
            // A plain score larger than any score the reader takes is refused unread too.
            for (std::uint64_t sub = at + 12; sub + 8 <= at + 8 + size;) {
                const auto text = riff_chunk_at(in, sub);
                if (!text) break;
                // The text may end with a NUL.
                if (text->first == SCORE_INFO_ID && text->second > MAX_EXPANDED_TEXT + 1)
                    check_score_size(text->second, name);
                sub += 8 + text->second + (text->second & 1);
            }
        }
        at += 8 + size + (size & 1);
    }
}

// The first two packets of an Ogg stream (the identification header and the comments), which
// the tag library reads whole, by the segment sizes the page headers state; only the page
// headers are read.
void check_ogg_packets(std::ifstream& in, const std::string& name) {
    std::uint64_t at = 0;
    int packet = 0;
    std::uint64_t size = 0;
    while (packet < 2) {
        unsigned char page[27];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(page), 27) ||
            std::string(reinterpret_cast<const char*>(page), 4) != "OggS")
            return;  // the tag library says what is wrong with it
        unsigned char lacing[255];
        const int segments = page[26];
        if (!in.read(reinterpret_cast<char*>(lacing), segments)) return;
        std::uint64_t body = 0;
        for (int i = 0; i < segments && packet < 2; ++i) {
            size += lacing[i];
            if (size > MAX_SOUND_TAG_BYTES) tag_too_large(name, size);
            if (lacing[i] < 255) {  // the packet ends here
                ++packet;
                size = 0;
            }
        }
        for (int i = 0; i < segments; ++i) body += lacing[i];
        at += 27 + static_cast<std::uint64_t>(segments) + body;
    }
}

}  // namespace

std::string tagged_sound_file(std::string_view bytes, SongFormat format, const std::string& title,
                              const std::string& score, const std::optional<LoopPoints>& loop) {
    TagLib::ByteVectorStream stream(
        TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size())));
    bool saved = false;
    switch (format) {
        case SongFormat::Flac: {
            TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
            if (!file.isValid()) break;
            set_comments(*file.xiphComment(true), title, score, loop);
            saved = file.save();
            break;
        }
        case SongFormat::Ogg: {
            TagLib::Ogg::Vorbis::File file(&stream, false);
            if (!file.isValid()) break;
            set_comments(*file.tag(), title, score, loop);
            saved = file.save();
            break;
        }
        case SongFormat::Wav: {
            use_utf8_info_text();
            TagLib::RIFF::WAV::File file(&stream, false);
            if (!file.isValid()) break;
            TagLib::RIFF::Info::Tag& info = *file.InfoTag();
            info.setFieldText("INAM", utf8(title));
            info.setFieldText("ISFT", ENCODING_SOFTWARE);
            info.removeField(SCORE_INFO_ID);
            info.removeField(SCORE_INFO_ID_BASE64);
            if (needs_base64(score))
                info.setFieldText(SCORE_INFO_ID_BASE64, base64_of(score));
            else
                info.setFieldText(SCORE_INFO_ID, utf8(score));
            saved = file.save(TagLib::RIFF::WAV::File::Info, TagLib::File::StripNone);
            break;
        }
        case SongFormat::Mp3: break;
    }
    if (!saved)
        throw Error(ErrorKind::Io, "Cannot tag the song: the " + std::string(format_name(format)) +
                                       " file could not be tagged");
    const TagLib::ByteVector& out = *stream.data();
    return std::string(out.data(), out.size());
}

SongTags read_sound_file_tags(const std::filesystem::path& path, SongFormat format) {
    const std::string name = quoted(path);
    // Sizes first: the tag library reads a block whole, whatever it states.
    if (format == SongFormat::Wav || format == SongFormat::Ogg) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw Error(ErrorKind::Io, "Cannot read " + name);
        if (format == SongFormat::Wav)
            check_riff_chunks(in, name);
        else
            check_ogg_packets(in, name);
    }
    TagLib::FileStream stream(path.c_str(), true);
    if (!stream.isOpen()) throw Error(ErrorKind::Io, "Cannot read " + name);
    SongTags out;
    switch (format) {
        case SongFormat::Flac: {
            TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
            out = tags_of(file.hasXiphComment() ? file.xiphComment() : nullptr, name,
                          [&file] { return flac_comment_block(file); });
            break;
        }
        case SongFormat::Ogg: {
            TagLib::Ogg::Vorbis::File file(&stream, false);
            out = tags_of(file.isValid() ? file.tag() : nullptr, name, [&file] {
                // The comment packet: "\x03vorbis", then the block.
                const TagLib::ByteVector packet = file.isValid() ? file.packet(1) : TagLib::ByteVector();
                return packet.size() > 7 ? std::string(packet.data() + 7, packet.size() - 7)
                                         : std::string();
            });
            break;
        }
        case SongFormat::Wav: {
            use_utf8_info_text();
            TagLib::RIFF::WAV::File file(&stream, false);
            if (file.isValid() && file.hasInfoTag()) {
                TagLib::RIFF::Info::Tag* info = file.InfoTag();
                out.title = info->fieldText("INAM").to8Bit(true);
                out.encoding_software = info->fieldText("ISFT").to8Bit(true);
                const TagLib::RIFF::Info::FieldListMap fields = info->fieldListMap();
                if (fields.contains(SCORE_INFO_ID_BASE64)) {
                    out.score = score_in_base64_field(fields[SCORE_INFO_ID_BASE64], name);
                } else if (fields.contains(SCORE_INFO_ID)) {
                    const TagLib::String score = fields[SCORE_INFO_ID];
                    if (score.isEmpty()) empty_score_field(name);
                    out.score = score.to8Bit(true);
                }
            }
            break;
        }
        case SongFormat::Mp3: break;
    }
    if (out.score) check_score_size(out.score->size(), name);
    return out;
}

}  // namespace dovrel
