#pragma once
// Diagnostics for what the score reader drops or ignores. The reader is lenient by design: it
// drops malformed tokens and ignores stray text without a word. This pass reads a score by the
// same rules and says where and why, so a user can find the note that does not sound. It never
// changes what `parse_file` returns; it only reports.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel {

class InvalidTextError;

enum class DiagnosticKind {
    DroppedToken,     // a token the reader drops (no ":", bad note name)
    UnknownDuration,  // a duration key with no entry in DURATION_MAP, played as one beat
    IgnoredHeader,    // a "TRACK" that forms no block
    IgnoredTempo,     // a "BPM" line that sets no tempo
    StrayBracket,     // a bracket that forms no repeat group
    TextAfterBlock,   // text behind a block's closing brace on the same line
    IgnoredText,      // other text outside the blocks that is neither tempo nor comment
    ReplacedTrack,    // a block whose events a later block of the same name replaces
    TrackLength,      // a track whose length in beats differs from the other tracks
    OptionRange,      // a VOL, LPF or REVERB beyond the range the reference gives it
    DefaultOctave,    // a note whose octave text is no number, played in octave 4
    OverriddenTempo,  // a tempo line that a later one overrides
    RepeatedMark,     // a duration with a dot or a triplet mark written more than once
    VoiceChoice,      // a track name whose voice a keyword inside a word picks (a note)
    ParseFailure,     // a fault that makes the whole parse fail
    RenderRefusal,    // a score that reads but that a render refuses (render_refusal)
    InvalidText,      // a file whose bytes are not valid UTF-8 text: no score can be read
    // The extended language (a score with the line "DOVREL 2"):
    BadDynamic,            // a "!" token that is no level or hairpin, dropped
    RepeatedArticulation,  // an accent, tie or staccato mark written twice on a step
    TieMismatch,           // a tie whose next step holds other pitches (or none): ignored
    OpenHairpin,           // a hairpin that no later level of its track ends: no change
    UnknownPart,           // a "$name" that names no part (an error)
    PartCycle,             // a part that uses itself, directly or through others (an error)
    LateVersion,           // a line "DOVREL 2" after the first track or the line that opts in
    HairpinDirection,      // a crescendo to a softer level, or a diminuendo to a louder one
};

// A short stable name of the kind ("dropped-token", "unknown-duration", ...).
std::string_view diagnostic_kind_name(DiagnosticKind kind);

// True for the kinds that stop a song: the score cannot be read or cannot be rendered.
bool diagnostic_is_error(DiagnosticKind kind);

// What a finding weighs: an error stops the song, a warning marks text the reader drops, ignores
// or reads otherwise than written, a note says what the score does where it may surprise.
enum class DiagnosticSeverity { Note, Warning, Error };
DiagnosticSeverity diagnostic_severity(DiagnosticKind kind);
// "note", "warning" or "error".
std::string_view diagnostic_severity_name(DiagnosticKind kind);

struct Diagnostic {
    // Where it stands in the text as written (before repeat expansion). Lines are split where
    // the reader splits them (LF, CR, CR LF and the other line breaks); columns and lengths
    // count characters (code points), both line and column from 1.
    std::size_t line = 1;
    std::size_t column = 1;
    std::size_t length = 1;  // characters, at least 1
    // Where the span ends: the line and column of the character just past its last one (on the
    // next line, column 1, when the span ends with a line break).
    std::size_t end_line = 1;
    std::size_t end_column = 2;
    // The same place in bytes of the UTF-8 text.
    std::size_t offset = 0;
    std::size_t size = 0;
    DiagnosticKind kind = DiagnosticKind::DroppedToken;
    std::string message;

    bool operator==(const Diagnostic&) const = default;
};

// All diagnostics of a score text, ordered by position. A thing written inside a repeat group is
// reported once, at the place where it is written. Never throws for a score: the faults that end
// a parse come back as one ParseFailure diagnostic. A score that reads but that a render refuses
// gets one RenderRefusal diagnostic whose message is the render's own (see render_refusal): at
// the tempo statement in force for a tempo of 0, at the name of the track's block (the last one
// of that name, whose events the track holds) for a refused track, at the token for a refused
// note, and at the start of the text for a score with no track.
//
// `name_note`, when given, is asked about the name of every track the score keeps (its last
// block of that name) and its answer, when not empty, becomes a VoiceChoice note at the name:
// the voices and their keywords belong to the synthesizer, which callers that have it pass in.
using TrackNameNote = std::function<std::string(std::string_view name)>;
std::vector<Diagnostic> diagnose_score(std::string_view text, const TrackNameNote& name_note = {});

// The one diagnostic of a score file whose bytes are not valid UTF-8 (see read_text_file): an
// InvalidText error on the first bad byte, with the reader's message.
Diagnostic invalid_text_diagnostic(const InvalidTextError& error);

}  // namespace dovrel
