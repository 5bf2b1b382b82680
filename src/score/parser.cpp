// The score reader: repeat groups first, then track blocks, then the tempo statement in what is
// left outside the blocks, then the tokens of each block body. Every rule it follows lives in
// reader.cpp, shared with the diagnostic pass and the located scan.

#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "score/reader.hpp"
#include "score/repeats.hpp"
#include "score/score.hpp"

namespace dovrel {

namespace {

using namespace reader;

// Turns a fault code into the error thrown to the caller. `None` is not expected here and ends in
// the final throw, since the function must not return.
[[noreturn]] void throw_note_fault(std::string_view name, NoteFault fault) {
    switch (fault) {
        case NoteFault::Empty:
            throw Error(ErrorKind::InvalidValue, "Empty note name");
        case NoteFault::Letter: {
            std::string letter;
            double ignored = 0.0;
            // The fault code does not carry the letter, so the name is read a second time just to
            // fetch it for the message.
            read_note(name, ignored, &letter);
            throw Error(ErrorKind::InvalidValue, "Invalid note letter: " + letter);
        }
        case NoteFault::Octave:
            throw Error(ErrorKind::InvalidValue, "Invalid octave in note: " + std::string(name));
        case NoteFault::None:
            break;
    }
    throw Error(ErrorKind::Other, "note name reader: unexpected state");
}

// `note_bound` only sizes the reservation; dropped tokens leave the list shorter.
void read_body(std::string_view body, std::size_t note_bound, double vol, double lpf, double rev,
               std::vector<NoteEvent>& events) {
    events.reserve(note_bound);
    TokenResult tok;
    for_each_body_token(body, [&](std::string_view token, std::size_t) {
        // A token with any fault is passed over without an error, unlike in `parse_token`, which
        // throws for the same faults.
        if (read_token(token, tok) != TokenFault::None) return;
        NoteEvent& ev = events.emplace_back();
        ev.freqs = std::move(tok.freqs);
        ev.beats = tok.beats;
        ev.names = std::move(tok.names);
        ev.vol = vol;
        ev.lpf = lpf;
        ev.rev_amt = rev;
    });
}

}  // namespace

double note_to_freq(std::string_view name) {
    double f = 0.0;
    const NoteFault fault = read_note(name, f);
    if (fault != NoteFault::None) throw_note_fault(name, fault);
    return f;
}

// `bad` receives the name that failed, so the message can quote that note instead of the whole
// token.
TokenResult parse_token(std::string_view token) {
    TokenResult out;
    NoteFault fault = NoteFault::None;
    std::string_view bad;
    switch (read_token(token, out, &fault, &bad)) {
        case TokenFault::None:
            return out;
        case TokenFault::NoColon:
            throw Error(ErrorKind::InvalidValue,
                        "Missing duration in token: " + std::string(token));
        case TokenFault::Note:
            throw_note_fault(bad, fault);
    }
    return out;
}

ParsedScore parse_file(std::string_view source) {
    ParsedScore score;
    score.bpm = DEFAULT_BPM;

    // The blocks, their names and the keys of `index` are views into this string, so it must live
    // until the end of the function. Track names are copied into strings before they go into the
    // result.
    const std::string expanded = expand_repeats(source);
    const std::string_view s = expanded;
    // `might_opt_in` only decides whether the layout is worth reading; `layout.extended` has the
    // final say. A score that passes the first test but not the second is read by the plain rules
    // below.
    if (might_opt_in(source)) {
        const Layout layout = read_layout(s);
        if (layout.extended) return parse_extended(source, s, layout);
    }
    const std::vector<Block> blocks = find_blocks(s);

    // The tempo lives in the text outside the blocks, with the blocks cut out.
    const OutsideText outside(s, blocks);
    // Each tempo line overwrites the one before, so 100 followed by 140 leaves 140. With none,
    // DEFAULT_BPM stays.
    for_each_line(outside.text(), [&](std::string_view line, std::size_t) {
        const TempoLine t = read_tempo_line(line);
        if (t.verdict == TempoLine::Tempo) score.bpm = t.bpm;
    });

    std::vector<std::size_t> note_bounds;
    // A count below the number of blocks means the note limit was hit. Checking here refuses the
    // score before any events are reserved or read.
    if (count_note_bounds(blocks, note_bounds) < blocks.size())
        throw Error(ErrorKind::Range, too_many_notes_message());

    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const Block& b = blocks[k];
        // VOL is written in percent, so 80 becomes 0.8 and an absent VOL gives 1.0. LPF and REVERB
        // are not scaled here.
        const double vol = b.vol.empty() ? 1.0 : decimal_value(b.vol) / 100.0;
        const double lpf = b.lpf.empty() ? 1.0 : option_decimal(b.lpf, "LPF", b.name);
        const double rev = b.reverb.empty() ? 0.0 : option_decimal(b.reverb, "REVERB", b.name);
        std::vector<NoteEvent> events;
        read_body(b.body, note_bounds[k], vol, lpf, rev, events);
        // The second argument is the position the next new track will take. If the name is already
        // known it is ignored, and the later block's events replace the earlier ones at the old
        // position.
        const auto [it, inserted] = index.try_emplace(b.name, score.tracks.size());
        if (inserted)
            score.tracks.push_back(Track{std::string(b.name), std::move(events)});
        else
            score.tracks[it->second].events = std::move(events);
    }
    return score;
}

}  // namespace dovrel
