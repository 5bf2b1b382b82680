#pragma once
// The part of a score the window's Preview renders.

#include <string>

namespace dovrel {

// Keeps the lines of a score up to the end of its first block, for Preview. The text is split
// at LF; a line holding "{" opens one level, then a line holding "}" closes one, and the cut
// ends after a closing line that brings the level to 0 or below. Every line is kept when no
// line does. A rule of the window's Preview, not of the reader: it counts braces per line and
// does not look for blocks.
std::string preview_cut(const std::string& text);

}  // namespace dovrel
