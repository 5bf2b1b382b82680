#pragma once
// The example scores and the language guide that come with the program.

#include <QString>
#include <QStringList>

namespace dovrel {

// The folder of the bundled example scores: installed beside the program
// (PREFIX/bin/dovrel -> PREFIX/share/dovrel/examples), else in the desktop's data folders
// (dovrel/examples), else the source tree's examples folder, for a program run from its build
// tree. Empty when there is none.
QString examples_folder(const QString& program_folder);

// The example scores (*.dovrel) in `folder`, by name.
QStringList example_scores(const QString& folder);

// The guide to the score language, as Markdown: the source of the dovrel(5) manual page, built
// into the program, without the page's title line.
QString language_guide();

}  // namespace dovrel
