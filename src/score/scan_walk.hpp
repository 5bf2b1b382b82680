#pragma once
// The one walk of the located scan, for the score library's own readers of it: the item list of
// `scan_score`, the painter of `score_spans` and the diagnostic pass. The walk tells a sink what
// the reader makes of every piece of the text as read (repeat groups expanded), in that text's
// offsets. Internal to the score library.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "score/reader.hpp"
#include "score/repeats.hpp"
#include "score/scanner.hpp"

namespace dovrel {

// A body token as the walk reads it.
struct ScannedToken {
    const reader::Block* block = nullptr;  // the track or part block whose body holds it
    std::size_t at = 0;                    // where it starts in the text as read
    std::string_view written;              // as written, marks and all
    // In a DOVREL 2 score, what its marks make of it; null in a plain score.
    const reader::MarkedToken* marks = nullptr;
    // The step the token reader reads: the token less its marks. Empty for a mark token (a
    // level, a hairpin, a part use or a malformed mark).
    std::string_view step;
    std::size_t duration_at = 0;  // in `step`, where its duration starts, for a step read
    Verdict verdict = Verdict::Read;
    std::string_view reason;  // why it is dropped or refused (with regions)
};

class ScanSink {
  public:
    virtual ~ScanSink() = default;
    // Whether regions and reasons are wanted, or only the parts and comments.
    virtual bool wants_regions() const = 0;
    // A part or region at [at, at + length) of the text as read.
    virtual void item(ScanKind kind, Verdict verdict, std::size_t at, std::size_t length,
                      std::string reason) = 0;
    // Every body token, before its items.
    virtual void token(const ScannedToken&) {}
};

// Walks `t.text`, laid out as `layout` (read_layout of it), in reading order: each track block
// with its header parts and body, the part blocks, the lines outside the blocks, then (with
// regions) the `failed` headers and the brackets that form no group.
void walk_scan(const TracedText& t, const reader::Layout& layout,
               const std::vector<reader::FailedHeader>& failed, ScanSink& sink);

}  // namespace dovrel
