#include "output/sound_tags.hpp"

#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/infotag.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tfilestream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <mutex>

#include "common/error.hpp"
#include "score/repeats.hpp"

namespace dovrel {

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

void set_comments(TagLib::Ogg::XiphComment& c, const std::string& title, const std::string& score,
                  const std::optional<LoopPoints>& loop) {
    c.addField("TITLE", utf8(title), true);
    c.addField("ENCODER", ENCODING_SOFTWARE, true);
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

SongTags tags_of(const TagLib::Ogg::XiphComment* c) {
    SongTags out;
    out.title = field(c, "TITLE").value_or("");
    out.encoding_software = field(c, "ENCODER").value_or("");
    out.score = field(c, SCORE_COMMENT);
    return out;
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
    const std::string name = "\"" + path.string() + "\"";
    TagLib::FileStream stream(path.c_str(), true);
    if (!stream.isOpen()) throw Error(ErrorKind::Io, "Cannot read " + name);
    SongTags out;
    switch (format) {
        case SongFormat::Flac: {
            TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
            out = tags_of(file.hasXiphComment() ? file.xiphComment() : nullptr);
            break;
        }
        case SongFormat::Ogg: {
            TagLib::Ogg::Vorbis::File file(&stream, false);
            out = tags_of(file.isValid() ? file.tag() : nullptr);
            break;
        }
        case SongFormat::Wav: {
            use_utf8_info_text();
            TagLib::RIFF::WAV::File file(&stream, false);
            if (file.isValid() && file.hasInfoTag()) {
                TagLib::RIFF::Info::Tag* info = file.InfoTag();
                out.title = info->fieldText("INAM").to8Bit(true);
                out.encoding_software = info->fieldText("ISFT").to8Bit(true);
                const TagLib::String score = info->fieldText(SCORE_INFO_ID);
                if (!score.isEmpty()) out.score = score.to8Bit(true);
            }
            break;
        }
        case SongFormat::Mp3: break;
    }
    if (out.score && out.score->size() > MAX_EXPANDED_TEXT)
        throw Error(ErrorKind::Range, "The score in " + name + " is larger than any score Dovrel reads");
    return out;
}

}  // namespace dovrel
