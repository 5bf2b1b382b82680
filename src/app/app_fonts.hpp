#pragma once
// The window's fonts. The named families are old desktop staples that many systems lack; a
// missing family falls back to one of the same kind, so code text stays monospaced.

#include <QFont>

namespace dovrel {

// "Courier" at `points`, or the system's fixed-pitch font when Courier is not monospaced here.
QFont mono_font(int points, bool bold = false);
// "Helvetica" at `points`, or the system's sans-serif font.
QFont sans_font(int points, bool bold = false);

}  // namespace dovrel
