/*
 * Builds each font from a named family plus hints that steer Qt's substitute; only the monospaced
 * one is verified after matching.
 */
#include "app/app_fonts.hpp"

#include <QFontDatabase>
#include <QFontInfo>

namespace dovrel {

QFont mono_font(int points, bool bold) {
    QFont font(QStringLiteral("Courier"), points, bold ? QFont::Bold : QFont::Normal);
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    // QFontInfo describes the font actually matched, while QFont holds just the request.
    if (!QFontInfo(font).fixedPitch()) {
        // The substitute the font system chose is proportional: take the fixed-pitch default.
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // The system font brings its own size and weight.
        font.setPointSize(points);
        font.setBold(bold);
    }
    return font;
}

QFont sans_font(int points, bool bold) {
    QFont font(QStringLiteral("Helvetica"), points, bold ? QFont::Bold : QFont::Normal);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

}  // namespace dovrel
