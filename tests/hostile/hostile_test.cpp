// Hostile inputs through the real `dovrel` and `dovrel-tool` programs, on real files in a
// temporary folder. Each case gets the behaviour it must have (a result, or a clear one-line
// message on standard error and exit status 1) and a CPU, memory and wall-clock bound enforced
// on the process; ending by a signal, by the wall-clock kill, or past the bounds is a failure.
//
// An unwritable folder for a root user: /proc (root cannot create files there), and a path
// whose parent is a regular file (no one can create anything below a file).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "bounded_run.hpp"
#include "tests/support/id3_craft.hpp"
#include "tests/support/temp_dir.hpp"

namespace dovrel {
namespace {
using namespace dovrel::test;

const fs::path BIN_DIR = DOVREL_BIN_DIR;

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string r;
    r.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) r += s;
    return r;
}

// Groups nested `levels` deep around one note, each repeating its inside `count` times.
std::string nested(std::size_t levels, unsigned count) {
    const std::string suffix = "] x" + std::to_string(count) + " ";
    return "TRACK A { " + std::string(levels, '[') + "C4:x " + repeat(suffix, levels) + "}\n";
}

const char* const SMALL = "TRACK Lead { C4:e E4:e }\n";

// One case: the folder is prepared by `setup`, which returns the arguments after the program.
struct Case {
    const char* name;
    const char* program;  // "dovrel" or "dovrel-tool"
    std::function<std::vector<std::string>(const fs::path& dir)> setup;
    int exit_code;        // 0, 1, or 2 for `lint` when a finding is an error
    const char* message;  // expected part of standard error when exit_code is not 0; nullptr
                          // for a failure reported on standard output (lint's findings)
    const char* output;   // file (relative to the folder) that must exist on success, or
                          // must not exist on failure; nullptr: none to check
    Limits limits{};
    // Further checks on the run (standard output of `dovrel-tool parse`, say, or what a
    // refusal left in place).
    std::function<void(const fs::path& dir, const BoundedResult&)> check = {};
    const char* input = "/dev/null";  // standard input
};

// A file named `name` holding `text`; the program reads it and writes out.mp3.
// Score text given as a string, or as a function that makes it when the case runs (so that
// the large texts are built only by the case that needs them, not by every test process).
template <class T>
std::string text_of(const T& text) {
    if constexpr (std::is_invocable_v<T>)
        return text();
    else
        return std::string(text);
}

template <class T>
auto score(std::string name, T text, std::string out = "out.mp3") {
    return [=](const fs::path& dir) {
        write_bytes(dir / name, text_of(text));
        return std::vector<std::string>{name, out};
    };
}

// `dovrel-tool COMMAND s.dovrel` on a file holding `text`.
template <class T>
auto tool_on(std::string command, T text) {
    return [=](const fs::path& dir) {
        write_bytes(dir / "s.dovrel", text_of(text));
        return std::vector<std::string>{command, "s.dovrel"};
    };
}

template <class T>
auto parse_of(T text) {
    return tool_on("parse", text);
}

// `count` tracks of one note each, named T0, T1, ...
std::string one_note_tracks(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "TRACK T" + std::to_string(i) + " { C4:x }\n";
    return text;
}

// A copy of the program in bin/ with `script` as its `lame` beside it (the program looks in
// its own folder first), and a search path where no other encoder is found.
std::vector<std::string> with_encoder(const fs::path& dir, const std::string* script,
                                      bool executable = true) {
    fs::create_directory(dir / "bin");
    fs::copy_file(BIN_DIR / "dovrel", dir / "bin" / "dovrel");
    if (script) {
        write_bytes(dir / "bin" / "lame", "#!/bin/sh\nPATH=/usr/bin:/bin\n" + *script + "\n");
        if (executable) fs::permissions(dir / "bin" / "lame", fs::perms::owner_all);
    }
    write_bytes(dir / "s.dovrel", SMALL);
    return {"s.dovrel", "out.mp3"};
}

const std::string FAILING_LAME = "cat > /dev/null; echo 'encoder: disk full' >&2; exit 3";
const std::string PARTIAL_LAME = "for last; do :; done; head -c 1000 > \"$last\"; kill -KILL $$";
const std::string DEAF_LAME = "exit 0";  // reads nothing, writes nothing, says it succeeded
const std::string SILENT_LAME = "cat > /dev/null; exit 0";  // reads all, writes nothing

const Limits QUICK{5, 15, 768};
const Limits HEAVY{20, 40, 1536};

// `dovrel-tool extract` of song.mp3: a real song of SMALL made by `dovrel` (so by the real
// `lame`), its own tag replaced by the tag `make_tag` builds.
auto extract_of(std::function<std::string()> make_tag) {
    return [=](const fs::path& dir) {
        const fs::path making = dir / "making";
        fs::create_directory(making);
        write_bytes(making / "s.dovrel", SMALL);
        const BoundedResult r =
            run_bounded({(BIN_DIR / "dovrel").string(), "s.dovrel", "s.mp3"}, making, QUICK);
        if (r.exit_code != 0) throw std::runtime_error("dovrel made no song: " + r.err);
        write_bytes(dir / "song.mp3", with_tag(slurp(making / "s.mp3"), make_tag()));
        return std::vector<std::string>{"extract", "song.mp3"};
    };
}

// `dovrel-tool from-midi in.mid` on a file holding `bytes`.
auto from_midi(std::string bytes) {
    return [=](const fs::path& dir) {
        write_bytes(dir / "in.mid", bytes);
        return std::vector<std::string>{"from-midi", "in.mid"};
    };
}

// How many lines of `text` hold `part`.
std::size_t count_lines(const std::string& text, const std::string& part) {
    std::size_t n = 0, at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (std::string_view(text).substr(at, end - at).find(part) != std::string_view::npos) ++n;
        at = end + 1;
    }
    return n;
}

// `count` tracks T0, T1, ... each holding one chord of 250 notes for a minute at BPM 60.
std::string wide_chord_tracks(int count) {
    std::string text = "BPM 60\n";
    for (int i = 0; i < count; ++i)
        text += "TRACK T" + std::to_string(i) + " { [" + repeat("C4,", 249) + "C4:w] x15 }\n";
    return text;
}

// A MIDI file header: format 1, `tracks` tracks, 480 ticks per quarter note.
std::string midi_header(unsigned tracks) {
    return std::string("MThd\0\0\0\x06\0\x01", 10) + char(tracks >> 8) + char(tracks & 0xFF) +
           std::string("\x01\xE0", 2);
}

// ---- for the cases of outputs and options, round three ----

// Runs the real `dovrel-tool` in `dir` for a case's setup; throws when it fails.
void tool_in(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> full{(BIN_DIR / "dovrel-tool").string()};
    full.insert(full.end(), args.begin(), args.end());
    const BoundedResult r = run_bounded(full, dir, QUICK);
    if (r.exit_code != 0) throw std::runtime_error("dovrel-tool failed in setup: " + r.err);
}

// A song of `text` exported by the real tool to `name` in `dir`.
void song_of(const fs::path& dir, const std::string& text, const std::string& name) {
    write_bytes(dir / "song-source.dovrel", text);
    tool_in(dir, {"export", "song-source.dovrel", name});
}

// `bytes` with every `from` replaced by `to` (of the same length).
std::string patched(std::string bytes, const std::string& from, const std::string& to) {
    for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at))
        bytes.replace(at, from.size(), to);
    return bytes;
}

// SMALL in s.dovrel, and `make_out` making what is at the output's place; then `args`.
auto score_and(std::function<void(const fs::path&)> make_out, std::vector<std::string> args) {
    return [=](const fs::path& dir) {
        write_bytes(dir / "s.dovrel", SMALL);
        make_out(dir);
        return args;
    };
}

void nothing_made(const fs::path&) {}

// The score is exactly as it was: not replaced by its own song.
void score_kept(const fs::path& dir, const BoundedResult&) {
    EXPECT_EQ(slurp(dir / "s.dovrel"), SMALL);
}

// The standard error of a usage mistake says what is wrong with the number.
auto says(std::string what) {
    return [=](const fs::path&, const BoundedResult& r) {
        EXPECT_NE(r.err.find(what), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("not in range"), std::string::npos) << r.err;
    };
}

// 58 bytes of score with a NUL byte at offset 20 (a malformed token the reader drops).
const std::string SCORE_WITH_NUL = std::string("TRACK Lead { C4:e E4") + '\0' +
                                   std::string(":e }\n# the text after the NUL byte.\n");

auto extract_after_export(std::string name) {
    return [=](const fs::path& dir) {
        song_of(dir, SCORE_WITH_NUL, name);
        return std::vector<std::string>{"extract", name};
    };
}

// `extract` of a song whose score's bytes were made invalid UTF-8 after it was saved (no
// checksum covers the tags of FLAC and WAV).
auto extract_of_score_not_utf8(std::string name) {
    return [=](const fs::path& dir) {
        song_of(dir, SMALL + std::string("# QQQQ\n"), "real-" + name);
        write_bytes(dir / name, patched(slurp(dir / ("real-" + name)), "QQQQ", "\xFF\xFE\xFF\xFE"));
        return std::vector<std::string>{"extract", name};
    };
}

// A file of `size` bytes that holds `head` at its start and `tail` at its end, zeros between
// (a sparse file: the zeros take no disk).
void sparse_file(const fs::path& p, const std::string& head, std::uint64_t size,
                 const std::string& tail) {
    write_bytes(p, head);
    fs::resize_file(p, size - tail.size());
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

std::string le32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// A real WAV song with a LIST chunk of 300 MiB (zeros) between its format and its samples.
auto wav_with_huge_list(std::string command) {
    return [=](const fs::path& dir) {
        song_of(dir, SMALL, "real.wav");
        const std::string wav = slurp(dir / "real.wav");
        const std::size_t fmt = wav.find("fmt ");
        const std::size_t fmt_end = fmt + 8 + 16;
        const std::size_t data = wav.find("data", fmt_end);
        const std::string data_chunk = wav.substr(data, 8 + 2 * 22050);
        const std::uint32_t list = 300u << 20;
        const std::uint64_t size = 12 + 24 + 8 + list + data_chunk.size();
        const std::string head = "RIFF" + le32(static_cast<std::uint32_t>(size - 8)) + "WAVE" +
                                 wav.substr(fmt, 24) + "LIST" + le32(list) + "INFO";
        sparse_file(dir / "song.wav", head, size, data_chunk);
        return std::vector<std::string>{command, "song.wav"};
    };
}

// A real WAV song whose LIST/INFO chunk holds a plain score (DOVR) of 80 MiB, more than any
// score the reader takes but within what a score in base64 may take.
auto wav_with_plain_score_of_80_mib() {
    return [=](const fs::path& dir) {
        song_of(dir, SMALL, "real.wav");
        const std::string wav = slurp(dir / "real.wav");
        const std::size_t fmt = wav.find("fmt ");
        const std::size_t data = wav.find("data", fmt + 24);
        const std::string text = SMALL + ("#" + std::string((80u << 20) - 1, 'z'));
        const std::string info = "INFO" + std::string("DOVR") +
                                 le32(static_cast<std::uint32_t>(text.size())) + text;
        const std::string body = "WAVE" + wav.substr(fmt, 24) + "LIST" +
                                 le32(static_cast<std::uint32_t>(info.size())) + info +
                                 wav.substr(data, 8 + 2 * 22050);
        write_bytes(dir / "song.wav", "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body);
        return std::vector<std::string>{"extract", "song.wav"};
    };
}

// A real Ogg Vorbis song whose comment packet (its second) is 300 MiB of zeros over 4,838
// pages, the pages' bodies left as holes of a sparse file.
auto ogg_with_huge_comment() {
    return [=](const fs::path& dir) {
        song_of(dir, SMALL, "real.ogg");
        const std::string ogg = slurp(dir / "real.ogg");
        const std::size_t first_page = 27 + 1 + static_cast<unsigned char>(ogg[27]);
        std::ofstream out(dir / "song.ogg", std::ios::binary);
        out.write(ogg.data(), static_cast<std::streamsize>(first_page));
        std::uint64_t at = first_page;
        const int pages = 4838;
        for (int i = 0; i < pages; ++i) {
            std::string header = ogg.substr(0, 27);
            header[5] = i == 0 ? '\0' : '\x01';  // a continued packet after the first page
            for (int b = 6; b < 14; ++b) header[b] = '\0';  // no granule position yet
            header[18] = static_cast<char>((i + 1) & 0xFF);
            header[19] = static_cast<char>(((i + 1) >> 8) & 0xFF);
            header[26] = '\xFF';
            std::string lacing(255, '\xFF');
            if (i == pages - 1) lacing.back() = '\x10';  // the packet ends here
            out.seekp(static_cast<std::streamoff>(at));
            out.write(header.data(), 27);
            out.write(lacing.data(), 255);
            at += 27 + 255 + (i == pages - 1 ? 254 * 255 + 16 : 255 * 255);
        }
        out.seekp(static_cast<std::streamoff>(at));
        out.write(ogg.data() + first_page, static_cast<std::streamsize>(ogg.size() - first_page));
        return std::vector<std::string>{"extract", "song.ogg"};
    };
}

// A real FLAC song whose header states 2^36 - 1 samples, of which it holds 22050.
auto flac_stating_huge_length() {
    return [=](const fs::path& dir) {
        song_of(dir, SMALL, "real.flac");
        std::string flac = slurp(dir / "real.flac");
        // STREAMINFO: rate (20 bits), channels (3), bits (5), then 36 bits of the sample count.
        flac[21] = static_cast<char>(flac[21] | 0x0F);
        for (int i = 22; i < 26; ++i) flac[i] = '\xFF';
        write_bytes(dir / "song.flac", flac);
        return std::vector<std::string>{"info", "song.flac"};
    };
}

// The program on a disk that takes no file above 8 KiB (a write past it fails with EFBIG).
std::vector<std::string> on_a_small_disk(const fs::path& dir, std::vector<std::string> args) {
    fs::create_directory(dir / "bin");
    write_bytes(dir / "bin" / "small-disk",
                "#!/bin/sh\nulimit -f 8\ntrap '' XFSZ\nexec " + (BIN_DIR / "dovrel-tool").string() +
                    " \"$@\"\n");
    fs::permissions(dir / "bin" / "small-disk", fs::perms::owner_all);
    write_bytes(dir / "s.dovrel", "TRACK Lead { C4:w E4:w G4:w }\n");
    return args;
}

// ---- MIDI files, round three: whole files from their events ----

// A variable-length quantity.
std::string midi_vlq(std::uint32_t v) {
    std::string s(1, static_cast<char>(v & 0x7F));
    while (v >>= 7) s.insert(s.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    return s;
}

// Bytes written as numbers.
std::string midi_bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

// A meta event at delta 0.
std::string midi_meta(int type, const std::string& data) {
    return midi_bytes({0, 0xFF, type}) + midi_vlq(static_cast<std::uint32_t>(data.size())) + data;
}

// A note on channel 1 at full velocity (no VOL in the score) from `delta` after the event
// before it, lasting `ticks`.
std::string midi_note(int key, std::uint32_t delta, std::uint32_t ticks) {
    return midi_vlq(delta) + midi_bytes({0x90, key, 127}) + midi_vlq(ticks) +
           midi_bytes({0x80, key, 0});
}

// A file of the given type at 480 ticks per quarter note; every track gets its End of Track.
std::string midi_file(unsigned format, const std::vector<std::string>& tracks) {
    std::string out = std::string("MThd\0\0\0\x06\0", 9) + char(format) + char(tracks.size() >> 8) +
                      char(tracks.size() & 0xFF) + std::string("\x01\xE0", 2);
    for (const std::string& t : tracks) {
        const std::string events = t + midi_bytes({0, 0xFF, 0x2F, 0});
        const auto n = static_cast<std::uint32_t>(events.size());
        out += "MTrk";
        for (int shift : {24, 16, 8, 0}) out += char((n >> shift) & 0xFF);
        out += events;
    }
    return out;
}

const std::string MIDI_TEMPO_150 = midi_meta(0x51, midi_bytes({0x06, 0x1A, 0x80}));

// `from-midi` prints exactly `text`, or a text holding each of `parts`.
auto midi_prints(std::string text) {
    return [=](const fs::path&, const BoundedResult& r) { EXPECT_EQ(r.out, text); };
}
auto midi_holds(std::vector<std::string> parts) {
    return [=](const fs::path&, const BoundedResult& r) {
        for (const std::string& part : parts)
            EXPECT_NE(r.out.find(part), std::string::npos) << part << " in\n" << r.out;
    };
}

// The lines of the TRACK block of `name` in a score text.
std::vector<std::string> track_lines(const std::string& text, const std::string& name) {
    std::vector<std::string> lines;
    std::size_t at = text.find("TRACK " + name + " ");
    while (at != std::string::npos && at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        if (lines.back() == "}" || end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// A trill of 1/32-beat notes from beat 2 to beat 4 in the lead, then G4 at beat 4; the bass
// holds C2 for a whole note, then plays it again at beat 4.
std::string midi_trill_then_beat_4() {
    std::string lead = midi_meta(0x03, "Lead") + midi_note(72, 0, 960);
    for (int i = 0; i < 64; ++i) lead += midi_note(i % 2 ? 74 : 72, 0, 15);
    lead += midi_note(67, 0, 480);
    const std::string bass =
        midi_meta(0x03, "SubBass") + midi_note(36, 0, 1920) + midi_note(36, 0, 480);
    return midi_file(1, {lead, bass});
}

// `count` tracks of one note each, all named `name`.
std::string midi_tracks_named(int count, const std::string& name) {
    return midi_file(1, std::vector<std::string>(static_cast<std::size_t>(count),
                                                 midi_meta(0x03, name) + midi_note(60, 0, 480)));
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // ---- repeat bombs ----
        {"WideRepeatBomb", "dovrel",
         score("s.dovrel", "TRACK A { " + repeat("[C4:x] x1000000 ", 100) + "}\n"), 1,
         "Score too large", "out.mp3", QUICK},
        // 66 MB of text, just under the text limit, but far more steps than a score may hold.
        {"WideRepeatBombJustUnderTheTextLimit", "dovrel",
         score("s.dovrel", "TRACK A { [R:x] x11000000 }\n"), 1, "Score too large", "out.mp3",
         QUICK},
        {"ChordBombPastTheNoteLimit", "dovrel-tool",
         parse_of([] { return "TRACK A { " + repeat("C4,", 4000000) + "C4:q }\n"; }), 1,
         "Score too large", nullptr, QUICK},
        {"RepeatBombJustUnderTheNoteLimit", "dovrel",
         score("s.dovrel", "TRACK A { [R:x] x3999999 }\n"), 1, "would last more than", "out.mp3",
         HEAVY},
        {"DeepRepeatBomb", "dovrel", score("s.dovrel", nested(40, 9)), 1, "Score too large",
         "out.mp3", QUICK},
        {"DeepNestingOfSingleRepeats", "dovrel", score("s.dovrel", [] { return nested(3000, 1); }),
         0, nullptr, "out.mp3", QUICK},
        {"NestingTooDeepToExpand", "dovrel", score("s.dovrel", [] { return nested(200000, 1); }), 1,
         "nested too deeply", "out.mp3", QUICK},
        {"RepeatCountOf30Digits", "dovrel",
         score("s.dovrel", "TRACK A { [C4:q] x123456789012345678901234567890 }\n"), 1,
         "Score too large", "out.mp3", QUICK},
        // ---- size ----
        // Ten million steps: refused before any of them is read.
        {"ScoreOf50MB", "dovrel",
         score("s.dovrel",
               [] {
                   return "TRACK A {\n" +
                          repeat(repeat("C4:x ", 20) + "\n", 50 * 1024 * 1024 / 101) + "}\n";
               }),
         1, "Score too large", "out.mp3", QUICK},
        // Renders, and the song carries all 50 MB of its score in its tag, which the tagging
        // library holds in wide characters: a heavier run than the refusals around it.
        {"ScoreOf50MBOfComments", "dovrel",
         score("s.dovrel",
               [] {
                   return "# " + repeat(repeat("C4:x ", 20) + "\n# ", 50 * 1024 * 1024 / 103) +
                          "\nTRACK A { C4:q }\n";
               }),
         0, nullptr, "out.mp3", HEAVY},
        {"ScoreOver64MiB", "dovrel",
         score("s.dovrel", [] { return "TRACK A { C4:q }\n#" + std::string(65 << 20, 'z'); }),
         1, "too large", "out.mp3", QUICK},
        {"LineOf10MBWithoutLineBreak", "dovrel",
         score("s.dovrel", [] { return "TRACK A { C4:q } " + std::string(10 * 1024 * 1024, 'z'); }),
         0, nullptr, "out.mp3", QUICK},
        {"LineOf10MBGivenToTheTool", "dovrel-tool",
         parse_of([] { return "TRACK A { C4:q } " + std::string(10 * 1000 * 1000, 'z'); }), 0,
         nullptr, nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) {
             EXPECT_NE(r.out.find("\"names\":[\"C4\"]"), std::string::npos) << r.out.substr(0, 300);
         }},
        {"EndlessStandardInputOfTheTool",
         "dovrel-tool",
         [](const fs::path&) { return std::vector<std::string>{"parse"}; },
         1,
         "too large",
         nullptr,
         QUICK,
         {},
         "/dev/zero"},
        {"LongLineOfIgnoredText", "dovrel",
         score("s.dovrel",
               [] { return "TRACK A { C4:q } # " + std::string(4 * 1000 * 1000, 'z'); }),
         0, nullptr, "out.mp3", QUICK},
        {"TenThousandTracks", "dovrel", score("s.dovrel", [] { return one_note_tracks(10000); }), 0,
         nullptr, "out.mp3", HEAVY},
        // 1.2 MB: a chord of 400,000 notes held for a minute at BPM 1, ten times. Each note is
        // synthesised over every sample, which would take days; it is refused before rendering.
        {"ChordBombTooLongToRender", "dovrel",
         score("s.dovrel",
               [] { return "BPM 1\nTRACK Pad { [" + repeat("C4,", 399999) + "C4:q] x10 }\n"; }),
         1, "The score would take too long to render: by track \"Pad\"", "out.mp3", QUICK},
        // Four tracks of an hour: their stems would hold 5 GB, refused before any is rendered.
        {"StemsTooLargeToHold", "dovrel-tool",
         [](const fs::path& dir) {
             write_bytes(dir / "s.dovrel",
                         "BPM 1\nTRACK A { [R:q] x60 }\nTRACK B { R:q }\n"
                         "TRACK C { R:q }\nTRACK D { R:q }\n");
             return std::vector<std::string>{"stems", "s.dovrel", "stems"};
         },
         1, "The stems of this score would take", "stems", QUICK},
        // 200,000 tracks of the same length: lint compares the track lengths without comparing
        // every pair, and finds nothing to report.
        {"LintOf200000Tracks", "dovrel-tool",
         tool_on("lint", [] { return one_note_tracks(200000); }), 0, nullptr, nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) { EXPECT_EQ(r.out, ""); }},
        {"ChordOf1000Notes", "dovrel",
         score("s.dovrel", "TRACK A { " + repeat("C4,E4,G4,B4,", 249) + "C4,E4,G4,B4:q }\n"), 0,
         nullptr, "out.mp3", HEAVY},
        // ---- numbers ----
        {"Bpm0", "dovrel", score("s.dovrel", "BPM 0\nTRACK A { C4:q }\n"), 1, "Tempo is 0 BPM",
         "out.mp3", QUICK},
        {"Bpm1", "dovrel", score("s.dovrel", "BPM 1\nTRACK A { C4:q }\n"), 0, nullptr, "out.mp3",
         HEAVY},
        {"BpmOf30Digits", "dovrel",
         score("s.dovrel", "BPM 123456789012345678901234567890\nTRACK A { C4:q }\n"), 1,
         "no audio", "out.mp3", QUICK},
        {"Octave1028", "dovrel", score("s.dovrel", "TRACK A { C1028:q }\n"), 1, "too high",
         "out.mp3", QUICK},
        {"OctaveWhoseFrequencyOverflows", "dovrel", score("s.dovrel", "TRACK A { A1028:q }\n"), 1,
         "too high", "out.mp3", QUICK},
        {"OctaveMinus2000", "dovrel", score("s.dovrel", "TRACK A { C-2000:q }\n"), 0, nullptr,
         "out.mp3", QUICK},
        {"VolOf30Digits", "dovrel",
         score("s.dovrel", "TRACK A VOL 123456789012345678901234567890 { C4:q }\n"), 0, nullptr,
         "out.mp3", QUICK},
        // ---- bytes ----
        {"InvalidUtf8", "dovrel", score("s.dovrel", "TRACK A { C4:q \xC3\x28 }\n"), 1,
         "not valid UTF-8", "out.mp3", QUICK},
        {"NulByteIsAMalformedToken", "dovrel-tool",
         parse_of(std::string("TRACK A { C4:q \0 D4:q }\n", 25)), 0, nullptr, nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) {
             EXPECT_NE(r.out.find(R"("names":["C4"])"), std::string::npos) << r.out;
             EXPECT_NE(r.out.find(R"("names":["D4"])"), std::string::npos) << r.out;
         }},
        {"NulByteRenders", "dovrel", score("s.dovrel", std::string("TRACK A { C4:q \0 }\n", 19)), 0,
         nullptr, "out.mp3", QUICK},
        {"ByteOrderMarkIsDropped", "dovrel-tool", parse_of("\xEF\xBB\xBFTRACK A { C4:q }\n"), 0,
         nullptr, nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) {
             EXPECT_NE(r.out.find(R"("name":"A")"), std::string::npos) << r.out;
         }},
        {"ByteOrderMarkRenders", "dovrel", score("s.dovrel", "\xEF\xBB\xBFTRACK A { C4:q }\n"), 0,
         nullptr, "out.mp3", QUICK},
        // ---- songs whose tag would inflate without end (1 GiB from a file of 1.1 MB) ----
        {"CompressedScoreFrameStating4GiB", "dovrel-tool", extract_of([] {
             return id3_tag(3, 0, compressed_frame(3, "TXXX", 0xFFFFFFFF, zlib_of_zeros(1024)));
         }),
         1, "would inflate to 4294967295 bytes", nullptr, QUICK},
        {"CompressedScoreFrameHolding1GiBAndStating1000Bytes", "dovrel-tool", extract_of([] {
             return id3_tag(4, 0, compressed_frame(4, "TXXX", 1000, zlib_of_zeros(1024)));
         }),
         1, "inflates past the 1000 bytes it states", nullptr, QUICK},
        {"TagHeaderStating255MiB", "dovrel-tool",
         extract_of([] { return "ID3\x04" + std::string(2, '\0') + syncsafe32((255u << 20)); }),
         1, "larger than any score Dovrel reads", nullptr, QUICK},
        {"CompressedScoreFrameOfAFewBytes", "dovrel-tool", extract_of([] {
             const std::string fields = score_fields(SMALL);
             return id3_tag(4, 0, compressed_frame(4, "TXXX", fields.size(), zlib_of(fields)));
         }),
         0, nullptr, nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) { EXPECT_EQ(r.out, SMALL); }},
        {"ScoreFrameThatIsNotValidUtf8", "dovrel-tool", extract_of([] {
             return id3_tag(4, 0, id3_frame(4, "TXXX", 0, score_fields("TRACK A { \xFF }\n")));
         }),
         1, "not valid UTF-8", nullptr, QUICK},
        // ---- MIDI files that state more than they hold ----
        {"MidiFileDeclaring65535Tracks", "dovrel-tool", from_midi(midi_header(65535)), 1,
         "declares 65535 tracks", nullptr, QUICK},
        {"MidiTrackStating4GiB", "dovrel-tool",
         from_midi(midi_header(1) + "MTrk\xFF\xFF\xFF\xFF" + std::string("\0\x90\x3C\x40", 4)),
         1, "runs past the end of the file", nullptr, QUICK},
        {"MidiNotesMillionsOfBeatsLong", "dovrel-tool",
         [](const fs::path& dir) {
             // 20,000 notes of 2^28 ticks each (over half a million beats apiece).
             std::string events;
             for (int i = 0; i < 20000; ++i)
                 events += std::string("\0\x90\x3C\x40\x80\xFF\xFF\x7F\x80\x3C\0", 11);
             events += std::string("\0\xFF\x2F\0", 4);
             const std::uint32_t n = static_cast<std::uint32_t>(events.size());
             std::string track = "MTrk";
             for (int shift : {24, 16, 8, 0}) track += char((n >> shift) & 0xFF);
             return from_midi(midi_header(1) + track + events)(dir);
         },
         1, "from-midi", nullptr, QUICK},
        // ---- the score path ----
        {"DirectoryAsScore", "dovrel",
         [](const fs::path& dir) {
             fs::create_directory(dir / "folder.dovrel");
             return std::vector<std::string>{"folder.dovrel", "out.mp3"};
         },
         1, "folder.dovrel", "out.mp3", QUICK},
        {"FifoAsScore", "dovrel",
         [](const fs::path& dir) {
             if (mkfifo((dir / "pipe.dovrel").c_str(), 0644) != 0)
                 throw std::runtime_error("mkfifo failed");
             return std::vector<std::string>{"pipe.dovrel", "out.mp3"};
         },
         1, "pipe", "out.mp3", QUICK},
        {"FifoAsScoreOfTheTool", "dovrel-tool",
         [](const fs::path& dir) {
             if (mkfifo((dir / "pipe.dovrel").c_str(), 0644) != 0)
                 throw std::runtime_error("mkfifo failed");
             return std::vector<std::string>{"render", "pipe.dovrel", "out.wav"};
         },
         1, "pipe", "out.wav", QUICK},
        {"DeviceAsScore", "dovrel",
         [](const fs::path&) {
             return std::vector<std::string>{"/dev/zero", "out.mp3"};
         },
         1, "/dev/zero", "out.mp3", QUICK},
        {"MissingScore", "dovrel",
         [](const fs::path&) {
             return std::vector<std::string>{"nowhere.dovrel", "out.mp3"};
         },
         1, "nowhere.dovrel", "out.mp3", QUICK},
        // ---- the output path ----
        {"OutputFolderMissing", "dovrel", score("s.dovrel", SMALL, "no/such/folder/out.mp3"), 1,
         "does not exist", nullptr, QUICK},
        {"OutputBelowARegularFile", "dovrel",
         [](const fs::path& dir) {
             write_bytes(dir / "s.dovrel", SMALL);
             return std::vector<std::string>{"s.dovrel", "s.dovrel/out.mp3"};
         },
         1, "s.dovrel/out.mp3", nullptr, QUICK},
        {"OutputFolderUnwritable", "dovrel", score("s.dovrel", SMALL, "/proc/dovrel-out.mp3"), 1,
         "/proc/dovrel-out.mp3\" was not written", nullptr, QUICK},
        {"OutputPathStartingWithDash", "dovrel", score("s.dovrel", SMALL, "-out.mp3"), 0, nullptr,
         "-out.mp3", QUICK},
        {"OutputPathIsADash", "dovrel", score("s.dovrel", SMALL, "-"), 0, nullptr, "-", QUICK},
        {"ToolOutputMissingFolder", "dovrel-tool",
         [](const fs::path& dir) {
             write_bytes(dir / "s.dovrel", SMALL);
             return std::vector<std::string>{"render", "s.dovrel", "no/such/out.wav"};
         },
         1, "Cannot write", nullptr, QUICK},
        {"ToolOutputStartingWithDashReadAsAnOption", "dovrel-tool",
         [](const fs::path& dir) {
             write_bytes(dir / "s.dovrel", SMALL);
             return std::vector<std::string>{"render", "s.dovrel", "-out.wav"};
         },
         2, "goes after \"--\"", "-out.wav", QUICK},  // a usage mistake
        {"ToolOutputStartingWithDash", "dovrel-tool",
         [](const fs::path& dir) {
             write_bytes(dir / "s.dovrel", SMALL);
             return std::vector<std::string>{"render", "--", "s.dovrel", "-out.wav"};
         },
         0, nullptr, "-out.wav", QUICK},
        // ---- the encoder ----
        {"EncoderMissing", "bin/dovrel",
         [](const fs::path& dir) { return with_encoder(dir, nullptr); }, 1,
         "Could not start the MP3 encoder", "out.mp3", QUICK},
        {"EncoderNotExecutable", "bin/dovrel",
         [](const fs::path& dir) { return with_encoder(dir, &FAILING_LAME, false); }, 1,
         "Could not start the MP3 encoder", "out.mp3", QUICK},
        {"EncoderFails", "bin/dovrel",
         [](const fs::path& dir) { return with_encoder(dir, &FAILING_LAME); }, 1,
         "failed with exit status 3", "out.mp3", QUICK},
        {"EncoderDiesAfterAPartialFile", "bin/dovrel",
         [](const fs::path& dir) { return with_encoder(dir, &PARTIAL_LAME); }, 1,
         "killed by signal 9", "out.mp3", QUICK},
        {"EncoderStopsReading", "bin/dovrel",
         [](const fs::path& dir) {
             auto args = with_encoder(dir, &DEAF_LAME);
             // Longer than a pipe's buffer, so the encoder's exit cuts the audio off.
             write_bytes(dir / "s.dovrel", "TRACK Lead { C4:w C4:w }\n");
             return args;
         },
         1, "stopped reading", "out.mp3", QUICK},
        {"EncoderSucceedsWithoutWriting", "bin/dovrel",
         [](const fs::path& dir) { return with_encoder(dir, &SILENT_LAME); }, 1, "out.mp3",
         "out.mp3", QUICK},
        // Outputs and options, round three
        {"OutputIsTheScore", "dovrel", score("s.dovrel", SMALL, "s.dovrel"), 1,
         "is the input file \"s.dovrel\" itself", nullptr, QUICK, score_kept},
        {"OutputIsALinkToTheScore", "dovrel",
         score_and([](const fs::path& d) { fs::create_symlink("s.dovrel", d / "link.mp3"); },
                   {"s.dovrel", "link.mp3"}),
         1, "is the input file", nullptr, QUICK,
         [](const fs::path& d, const BoundedResult& r) {
             score_kept(d, r);
             EXPECT_TRUE(fs::is_symlink(d / "link.mp3"));
         }},
        {"ExportOutputIsAHardLinkToTheScore", "dovrel-tool",
         score_and([](const fs::path& d) { fs::create_hard_link(d / "s.dovrel", d / "song.wav"); },
                   {"export", "s.dovrel", "song.wav"}),
         1, "is the input file", nullptr, QUICK, score_kept},
        {"RenderOutputIsTheScore", "dovrel-tool",
         score_and(nothing_made, {"render", "s.dovrel", "s.dovrel"}), 1, "is the input file",
         nullptr, QUICK, score_kept},
        {"MidiOutputIsTheScore", "dovrel-tool",
         score_and(nothing_made, {"midi", "s.dovrel", "s.dovrel"}), 1, "is the input file",
         nullptr, QUICK, score_kept},
        // Refused at the start, not rendered and watched for ever.
        {"WatchOutputIsTheScore", "dovrel-tool",
         score_and(nothing_made, {"watch", "s.dovrel", "s.dovrel"}), 1, "is the input file",
         nullptr, QUICK, score_kept},
        {"OutputIsANamedPipe", "dovrel",
         score_and([](const fs::path& d) { ASSERT_EQ(mkfifo((d / "pipe.mp3").c_str(), 0644), 0); },
                   {"s.dovrel", "pipe.mp3"}),
         1, "a named pipe, not a regular file", nullptr, QUICK,
         [](const fs::path& d, const BoundedResult&) {
             EXPECT_EQ(fs::status(d / "pipe.mp3").type(), fs::file_type::fifo);
         }},
        // A device node of our own (as root, the null device's numbers; else a folder, another
        // entry that is not a regular file): /dev/null itself is not put at risk by a test.
        {"OutputIsADeviceOrAFolder", "dovrel-tool",
         score_and(
             [](const fs::path& d) {
                 const fs::path node = d / "node.wav";
                 if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                     fs::create_directory(node);
             },
             {"export", "s.dovrel", "node.wav"}),
         1, "not a regular file", nullptr, QUICK,
         [](const fs::path& d, const BoundedResult&) {
             EXPECT_FALSE(fs::is_regular_file(d / "node.wav"));
         }},
        // A link in the output's place is replaced by the song; what it pointed at stays.
        {"OutputLinkIsReplacedAndItsTargetKept", "dovrel",
         score_and(
             [](const fs::path& d) {
                 write_bytes(d / "other.mp3", "not touched");
                 fs::create_symlink("other.mp3", d / "link.mp3");
             },
             {"s.dovrel", "link.mp3"}),
         0, nullptr, "link.mp3", QUICK,
         [](const fs::path& d, const BoundedResult&) {
             EXPECT_FALSE(fs::is_symlink(d / "link.mp3"));
             EXPECT_EQ(slurp(d / "other.mp3"), "not touched");
         }},
        {"NulByteInTheScoreKeptInFlac", "dovrel-tool", extract_after_export("song.flac"), 0,
         nullptr, nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) { EXPECT_EQ(r.out, SCORE_WITH_NUL); }},
        {"NulByteInTheScoreKeptInOgg", "dovrel-tool", extract_after_export("song.ogg"), 0, nullptr,
         nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) { EXPECT_EQ(r.out, SCORE_WITH_NUL); }},
        {"NulByteInTheScoreKeptInWav", "dovrel-tool", extract_after_export("song.wav"), 0, nullptr,
         nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) { EXPECT_EQ(r.out, SCORE_WITH_NUL); }},
        {"NulByteInTheScoreKeptInMp3", "dovrel-tool", extract_after_export("song.mp3"), 0, nullptr,
         nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) { EXPECT_EQ(r.out, SCORE_WITH_NUL); }},
        {"ExportLoudnessNan", "dovrel-tool",
         score_and(nothing_made, {"export", "s.dovrel", "out.wav", "--loudness", "nan"}), 2,
         "--help", "out.wav", QUICK, says("must be a number from -70 to 0 LUFS, not \"nan\"")},
        {"ExportLoudnessMinusInfinity", "dovrel-tool",
         score_and(nothing_made, {"export", "s.dovrel", "out.ogg", "--loudness=-inf"}), 2, "--help",
         "out.ogg", QUICK, says("not \"-inf\"")},
        {"ExportLoudnessThatIsNoNumber", "dovrel-tool",
         score_and(nothing_made, {"export", "s.dovrel", "out.mp3", "--loudness", "abc"}), 2,
         "--help", "out.mp3", QUICK, says("the loudness must be a number from -70 to 0 LUFS")},
        {"ExportEqGainNan", "dovrel-tool",
         score_and(nothing_made, {"export", "s.dovrel", "out.mp3", "--eq", "0,0,nan,0,0,0"}), 2,
         "--help", "out.mp3", QUICK, says("an equalizer gain must be a number")},
        {"ExportEqGainInfinite", "dovrel-tool",
         score_and(nothing_made, {"export", "s.dovrel", "out.flac", "--eq", "inf,0,0,0,0,0"}), 2,
         "--help", "out.flac", QUICK, says("not \"inf\"")},
        {"BatchLoudnessNan", "dovrel-tool",
         [](const fs::path&) {
             return std::vector<std::string>{"batch", "songs", "--loudness", "nan"};
         },
         2, "--help", "songs/lofi_001.mp3", QUICK, says("not \"nan\"")},
        {"InfoOfAFlacStatingBillionsOfSamples", "dovrel-tool", flac_stating_huge_length(), 0,
         nullptr, nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) {
             EXPECT_NE(r.out.find("(22050 samples)"), std::string::npos) << r.out;
         }},
        {"WavWithAListChunkOf300MiB", "dovrel-tool", wav_with_huge_list("extract"), 1,
         "larger than any score Dovrel reads", nullptr, QUICK},
        {"InfoOfAWavWithAListChunkOf300MiB", "dovrel-tool", wav_with_huge_list("info"), 0, nullptr,
         nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) {
             EXPECT_NE(r.out.find("(22050 samples)"), std::string::npos) << r.out;
             EXPECT_NE(r.out.find("score: too large"), std::string::npos) << r.out;
         }},
        {"WavWithAPlainScoreOf80MiB", "dovrel-tool", wav_with_plain_score_of_80_mib(), 1,
         "larger than any score Dovrel reads", nullptr, QUICK},
        {"OggWithACommentOf300MiB", "dovrel-tool", ogg_with_huge_comment(), 1,
         "larger than any score Dovrel reads", nullptr, QUICK},
        {"InfoOfAnMp3ThatIsOnlyATag", "dovrel-tool",
         [](const fs::path& dir) {
             write_bytes(dir / "tag.mp3", id3_tag(4, 0, id3_frame(4, "TIT2", 0, "\x03title")));
             return std::vector<std::string>{"info", "tag.mp3"};
         },
         1, "is an MP3 file that holds no audio (only a tag)", nullptr, QUICK},
        {"InfoOfAPlayableMp3WithAScoreOver64MiB", "dovrel-tool",
         [](const fs::path& dir) {
             song_of(dir, SMALL, "real.mp3");
             const std::string big = SMALL + ("#" + std::string(65 << 20, 'z'));
             write_bytes(dir / "song.mp3", with_tag(slurp(dir / "real.mp3"),
                                                    id3_tag(4, 0, id3_frame(4, "TXXX", 0,
                                                                            score_fields(big)))));
             return std::vector<std::string>{"info", "song.mp3"};
         },
         0, nullptr, nullptr, HEAVY,
         [](const fs::path&, const BoundedResult& r) {
             EXPECT_NE(r.out.find("(22050 samples)"), std::string::npos) << r.out;
             EXPECT_NE(r.out.find("rate: 44100 Hz"), std::string::npos) << r.out;
             EXPECT_NE(r.out.find("score: too large"), std::string::npos) << r.out;
         }},
        {"InfoOfAWavOfRate0", "dovrel-tool",
         [](const fs::path& dir) {
             song_of(dir, SMALL, "real.wav");
             std::string wav = slurp(dir / "real.wav");
             wav.replace(wav.find("fmt ") + 12, 4, std::string(4, '\0'));
             write_bytes(dir / "song.wav", wav);
             return std::vector<std::string>{"info", "song.wav"};
         },
         1, "states no usable sample rate", nullptr, QUICK},
        {"FlacWhoseScoreIsNotUtf8", "dovrel-tool", extract_of_score_not_utf8("song.flac"), 1,
         "not valid UTF-8", nullptr, QUICK},
        {"WavWhoseScoreIsNotUtf8", "dovrel-tool", extract_of_score_not_utf8("song.wav"), 1,
         "not valid UTF-8", nullptr, QUICK},
        {"OggOnAFullDisk", "bin/small-disk",
         [](const fs::path& dir) {
             return on_a_small_disk(dir, {"export", "s.dovrel", "out.ogg"});
         },
         1, "File too large", "out.ogg", QUICK},
        {"OutputNamedOpus", "dovrel", score("s.dovrel", SMALL, "song.opus"), 1,
         "does not write .opus files", "song.opus", QUICK},
        {"OutputNamedOga", "dovrel", score("s.dovrel", SMALL, "song.oga"), 1,
         "it writes WAV (.wav), FLAC (.flac), Ogg Vorbis (.ogg) and MP3", "song.oga", QUICK},
        {"ExportNamedM4a", "dovrel-tool", score_and(nothing_made, {"export", "s.dovrel", "s.M4A"}),
         1, "does not write .m4a files", "s.M4A", QUICK},
        {"WatchNamedOpus", "dovrel-tool", score_and(nothing_made, {"watch", "s.dovrel", "s.opus"}),
         1, "does not write .opus files", "s.opus", QUICK},
        // A name of no known kind of file stays an MP3, as the manual promises.
        {"OutputOfNoKnownExtensionIsAnMp3", "dovrel", score("s.dovrel", SMALL, "take.2"), 0,
         nullptr, "take.2", QUICK,
         [](const fs::path& d, const BoundedResult&) {
             EXPECT_EQ(slurp(d / "take.2").substr(0, 3), "ID3");  // the song's tag
         }},
        // MIDI files, round three
        {"MidiSplitSysExOfTheFormatsOwnExample", "dovrel-tool",
         from_midi(midi_file(1, {midi_bytes({0, 0xF0, 0x03, 0x43, 0x12, 0x00, 0x81, 0x48, 0xF7,
                                             0x06, 0x43, 0x12, 0x00, 0x43, 0x12, 0x00, 0x64,
                                             0xF7, 0x04, 0x43, 0x12, 0x00, 0xF7}) +
                                 midi_note(60, 180, 480)})),
         0, nullptr, nullptr, QUICK, midi_prints("BPM 120\n\nTRACK Track1 {\n  R:q C4:q\n}\n")},
        {"MidiOnlyASysExContinuation", "dovrel-tool",
         from_midi(midi_file(0, {midi_bytes({0, 0xF7, 0x02, 0x43, 0x12})})), 0, nullptr,
         nullptr, QUICK, midi_prints("BPM 120\n")},
        {"MidiSysExContinuationAfterANote", "dovrel-tool",
         from_midi(midi_file(0, {midi_bytes({0, 0x90, 60, 100, 0x60, 0xF7, 0x01, 0x7F}) +
                                 midi_vlq(384) + midi_bytes({0x80, 60, 0}) +
                                 midi_note(62, 0, 480)})),
         // The two notes' velocities differ, so the score keeps them as levels.
         0, nullptr, nullptr, QUICK, midi_holds({"DOVREL 2\n", "C4:q", "D4:q"})},
        {"MidiCopyrightOf156BytesBeforeATempoOf150", "dovrel-tool",
         from_midi(midi_file(1, {midi_meta(0x02, std::string(156, 'c')) + MIDI_TEMPO_150,
                                 midi_note(60, 0, 480)})),
         0, nullptr, nullptr, QUICK, midi_holds({"BPM 150\n", "C4:q"})},
        // Text, copyright, marker, lyric, cue and sequencer events of every length from 128 to
        // 399 bytes, then the tempo and a note.
        {"MidiMetaEventsOf128To399Bytes", "dovrel-tool",
         from_midi([] {
             std::string events;
             const int types[] = {0x01, 0x02, 0x05, 0x06, 0x07, 0x7F};
             for (int len = 128; len < 400; ++len)
                 events += midi_meta(types[len % 6], std::string(static_cast<std::size_t>(len),
                                                                 static_cast<char>('a' + len % 26)));
             return midi_file(0, {events + MIDI_TEMPO_150 + midi_note(64, 0, 240)});
         }()),
         0, nullptr, nullptr, QUICK, midi_holds({"BPM 150\n", "  E4:e\n"})},
        {"MidiTrackNameOf399Bytes", "dovrel-tool",
         from_midi(midi_file(1, {midi_meta(0x03, std::string(399, 'n')) + midi_note(60, 0, 480)})),
         0, nullptr, nullptr, QUICK,
         midi_holds({"TRACK " + std::string(399, 'n') + " {\n  C4:q\n}"})},
        {"MidiTrackNameOf150BytesWrittenAndReadBack", "dovrel-tool",
         [](const fs::path& dir) {
             write_bytes(dir / "s.dovrel", "TRACK Lead" + std::string(140, 'z') + " { C4:q }\n");
             return std::vector<std::string>{"midi", "s.dovrel", "out.mid"};
         },
         0, nullptr, "out.mid", QUICK,
         [](const fs::path& dir, const BoundedResult&) {
             const BoundedResult back = run_bounded(
                 {(BIN_DIR / "dovrel-tool").string(), "from-midi", "out.mid"}, dir, QUICK);
             ASSERT_EQ(back.exit_code, 0) << back.err;
             EXPECT_NE(back.out.find("TRACK Lead" + std::string(140, 'z') + " {\n  C4:q\n}"),
                       std::string::npos)
                 << back.out;
         }},
        // Two sequences: the second starts where the first (two beats long) ends.
        {"MidiType2Sequences", "dovrel-tool",
         from_midi(midi_file(2, {midi_note(60, 0, 480) + midi_bytes({0x83, 0x60, 0xFF, 0x01, 0}),
                                 midi_note(62, 0, 480)})),
         0, nullptr, nullptr, QUICK,
         midi_holds({"TRACK Track1 {\n  C4:q R:q\n}", "TRACK Track2 {\n  R:h D4:q\n}"})},
        // Each body line of a track is a bar of 4/4: the second starts at beat 4.
        {"MidiTrillThenANoteAtBeat4", "dovrel-tool", from_midi(midi_trill_then_beat_4()), 0,
         nullptr, nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) {
             for (const auto& [name, second_bar] :
                  {std::pair<std::string, std::string>{"Lead", "  G4:q"}, {"SubBass", "  C2:q"}}) {
                 const std::vector<std::string> lines = track_lines(r.out, name);
                 ASSERT_GE(lines.size(), 3u) << r.out;
                 EXPECT_EQ(lines[2], second_bar) << name << " in\n" << r.out;
             }
         }},
        {"MidiTempoOfOneByte", "dovrel-tool",
         from_midi(midi_file(0, {midi_meta(0x51, "\x07") + midi_note(60, 0, 480)})), 1,
         "holds a tempo event of 1 byte where a tempo takes 3", nullptr, QUICK},
        {"MidiTempoOfFourBytes", "dovrel-tool",
         from_midi(midi_file(0, {midi_meta(0x51, midi_bytes({7, 0xA1, 0x20, 0})) +
                                 midi_note(60, 0, 480)})),
         1, "holds a tempo event of 4 bytes", nullptr, QUICK},
        {"MidiTempoOfZero", "dovrel-tool",
         from_midi(midi_file(0, {midi_meta(0x51, std::string(3, '\0')) + midi_note(60, 0, 480)})),
         1, "track 1 sets a tempo of zero", nullptr, QUICK},
        {"Midi16000TracksOfOneName", "dovrel-tool",
         [](const fs::path& dir) { return from_midi(midi_tracks_named(16000, "Keys"))(dir); }, 0,
         nullptr, nullptr, QUICK,
         midi_holds({"TRACK Keys {", "TRACK Keys_2 {", "TRACK Keys_16000 {"})},
        // The largest file read: 16 MiB of note-ons in running status, all at one tick.
        {"MidiOf16MiBOfNotesAtOneTick", "dovrel-tool",
         [](const fs::path& dir) {
             const std::size_t notes = (16u << 20) / 3 - 10;
             std::string events = midi_bytes({0, 0x90, 60, 64});
             events.reserve(3 * notes);
             for (std::size_t i = 1; i < notes; ++i) events += midi_bytes({0, 60, 64});
             return from_midi(midi_file(0, {events}))(dir);
         },
         0, nullptr, nullptr, HEAVY, midi_holds({"TRACK Track1 VOL 50 {\n  C4,C4,C4,"})},
        {"Midi8000TracksWritten", "dovrel-tool",
         [](const fs::path& dir) {
             write_bytes(dir / "s.dovrel", one_note_tracks(8000));
             return std::vector<std::string>{"midi", "s.dovrel", "out.mid"};
         },
         0, nullptr, "out.mid", QUICK},
        // Score checks, round three
        // 80,000 findings on one line cost lint no more than on 80,000 lines: each finding's
        // line and column come from one walk over the text, not a walk per finding.
        {"LintOf80000FindingsOnOneLine", "dovrel-tool",
         tool_on("lint", [] { return "TRACK A { " + repeat("X ", 80000) + "}\n"; }), 0, nullptr,
         nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) {
             EXPECT_EQ(count_lines(r.out, ":1:"), 80000u) << r.out.substr(0, 300);
         }},
        // 20,000 blocks on one line with a word behind each: each word is reported alone, not
        // with the rest of the line behind it (which would hold gigabytes of quotes).
        {"LintOf20000BlocksWithAWordBehindEachOnOneLine", "dovrel-tool",
         tool_on("lint", [] { return repeat("TRACK A { C4:q } x ", 20000) + "\n"; }), 0, nullptr,
         nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) {
             EXPECT_EQ(count_lines(r.out, "text 'x' after the block's closing '}' is ignored"),
                       20000u)
                 << r.out.substr(0, 300);
         }},
        // Each "[C4:q]" forms no group: its token is dropped and its "[" is stray.
        {"LintOf40000BracketsThatFormNoGroup", "dovrel-tool",
         tool_on("lint", [] { return "TRACK A { " + repeat("[C4:q] ", 40000) + "}\n"; }), 0,
         nullptr, nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) {
             EXPECT_EQ(count_lines(r.out, "' dropped"), 40000u) << r.out.substr(0, 300);
             EXPECT_EQ(count_lines(r.out, ": warning: "), 40000u * 2) << r.out.substr(0, 300);
         }},
        // 100 tracks of a one-minute chord of 250 notes (88 kB of text): each track alone is
        // far below the work a render accepts, together they would render for hours. The whole
        // score's work is bounded, before anything is rendered, and lint says so too.
        {"ManyTracksOfWideChordsTooLongToRender", "dovrel",
         score("s.dovrel", [] { return wide_chord_tracks(100); }), 1,
         "The score would take too long to render", "out.mp3", QUICK},
        {"LintOfManyTracksOfWideChords", "dovrel-tool",
         tool_on("lint", [] { return wide_chord_tracks(100); }), 2, nullptr, nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) {
             EXPECT_NE(r.out.find("s.dovrel:62:7: error: The score would take too long to render: "
                                  "by track \"T60\""),
                       std::string::npos)
                 << r.out;
         }},
        // Invalid UTF-8 on the fourth line of a file whose lines end in CR alone: lint --json
        // gives the finding, at that line, as JSON.
        {"LintJsonOfInvalidUtf8AfterCarriageReturns", "dovrel-tool",
         [](const fs::path& dir) {
             write_bytes(dir / "s.dovrel", "BPM 90\rTRACK A {\r C4:q\r D4:q \xC3\x28 }\r");
             return std::vector<std::string>{"lint", "--json", "s.dovrel"};
         },
         2, nullptr, nullptr, QUICK,
         [](const fs::path&, const BoundedResult& r) {
             EXPECT_EQ(r.err, "");
             EXPECT_TRUE(r.out.starts_with(
                 R"([{"file":"s.dovrel","line":4,"column":7,"end_line":4,"end_column":8,)"))
                 << r.out;
             EXPECT_NE(r.out.find(R"("severity":"error","kind":"invalid-text")"),
                       std::string::npos)
                 << r.out;
         }},
        {"InvalidUtf8AfterCarriageReturnsNamesItsLine", "dovrel",
         score("s.dovrel", "BPM 90\rTRACK A {\r C4:q\r D4:q \xC3\x28 }\r"), 1,
         "(line 4, column 7)", "out.mp3", QUICK},
    };
    return table;
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Hostile : public ::testing::TestWithParam<Case> {};

TEST_P(Hostile, GetsItsBehaviourWithinItsBounds) {
    const Case& c = GetParam();
    TempDir work;
    const std::vector<std::string> rest = c.setup(work.path());
    const std::string program = std::string(c.program).starts_with("bin/")
                                    ? (work.path() / c.program).string()
                                    : (BIN_DIR / c.program).string();
    std::vector<std::string> args{program};
    args.insert(args.end(), rest.begin(), rest.end());
    // No real encoder may be found on the search path beside the stand-ins (which set their
    // own search path for the tools they use).
    const bool stand_in = std::string(c.program).starts_with("bin/");
    std::optional<std::vector<std::string>> env;
    if (stand_in) {
        env = std::vector<std::string>{"PATH=" + (work.path() / "empty-path").string()};
        // A sanitizer build's settings (its suppressions, its exit status) reach the program
        // behind a stand-in as they reach every other.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                env->push_back(std::string(name) + "=" + value);
    }
    if (stand_in) fs::create_directory(work.path() / "empty-path");
    const BoundedResult r = run_bounded(args, work.path(), c.limits, env, c.input);

    RecordProperty("wall_seconds", std::to_string(r.wall_seconds));
    RecordProperty("peak_rss_kib", std::to_string(r.peak_rss_kib));
    const Limits bound = scaled(c.limits);
    ASSERT_FALSE(r.killed_for_wall_time)
        << "still running after " << bound.wall_seconds << " s (a hang)";
    ASSERT_EQ(r.signal, 0) << "ended by signal " << r.signal << " (" << strsignal(r.signal)
                           << "; SIGXCPU means more than " << bound.cpu_seconds << " s of CPU)\n"
                           << r.err;
    EXPECT_LE(r.peak_rss_kib, static_cast<long>(bound.memory_mib) << 10)
        << "peak resident memory past the bound";
    ASSERT_EQ(r.exit_code, c.exit_code) << "stderr: " << r.err.substr(0, 2000);

    if (c.exit_code == 0) {
        if (c.output) {
            EXPECT_TRUE(fs::is_regular_file(work.path() / c.output)) << c.output;
        }
    } else if (c.message) {
        // The program's own message is one clear line at the end (an encoder may have spoken
        // before it), not a library's exception text.
        ASSERT_FALSE(r.err.empty());
        ASSERT_EQ(r.err.back(), '\n');
        const std::size_t from = r.err.rfind('\n', r.err.size() - 2);
        const std::string last = r.err.substr(from == std::string::npos ? 0 : from + 1);
        EXPECT_NE(last.find(c.message), std::string::npos) << r.err;
        for (const char* vague : {"std::", "bad_alloc", "basic_string", "Unknown failure"})
            EXPECT_EQ(last.find(vague), std::string::npos) << r.err;
        if (c.output) {
            EXPECT_FALSE(fs::exists(work.path() / c.output))
                << c.output << " was left behind by a failed run";
        }
    }
    if (c.check) c.check(work.path(), r);
}

INSTANTIATE_TEST_SUITE_P(Inputs, Hostile, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A successful hostile case still makes a real MP3: the octave far below hearing and the
// absurd volume decode with the real decoder to a signal of the score's length.
TEST(HostileResult, ExtremeValuesStillDecodeToTheScoreLength) {
    struct Row {
        const char* text;
        std::size_t samples;
    };
    const Row rows[] = {
        {"TRACK A { C-2000:q }\n", 22050},
        {"TRACK A VOL 123456789012345678901234567890 { C4:q }\n", 22050},
        {"BPM 60\nTRACK A { C4:q }\n", 44100},
    };
    for (const Row& row : rows) {
        TempDir work;
        write_bytes(work.path() / "s.dovrel", row.text);
        const BoundedResult r = run_bounded({(BIN_DIR / "dovrel").string(), "s.dovrel", "out.mp3"},
                                            work.path(), QUICK);
        ASSERT_EQ(r.exit_code, 0) << row.text << r.err;
        const BoundedResult d = run_bounded({"/usr/bin/mpg123", "-q", "-w", "out.wav", "out.mp3"},
                                            work.path(), QUICK);
        ASSERT_EQ(d.exit_code, 0) << d.err;
        const std::string wav = slurp(work.path() / "out.wav");
        ASSERT_GT(wav.size(), 44u);
        // mpg123 writes a canonical 44-byte header before 16-bit mono samples.
        EXPECT_EQ((wav.size() - 44) / 2, row.samples) << row.text;
    }
}

}  // namespace
}  // namespace dovrel
