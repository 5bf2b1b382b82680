#pragma once
// Reading a score file into the editor: the whole file as UTF-8 text, undecodable bytes shown as
// U+FFFD, and CR LF and CR turned into LF.

#include <QByteArrayView>
#include <QString>

namespace dovrel {

// A file's text as the editor shows it, and whether its bytes were UTF-8 throughout.
struct LoadedText {
    QString text;
    bool valid_utf8 = true;
};

// Bytes as the editor shows them: UTF-8, undecodable bytes as U+FFFD, every line end LF.
LoadedText editor_text(QByteArrayView bytes);

// Throws dovrel::Error with the system's description and the file's name when the file cannot
// be read; a named pipe, a device or a folder is refused at once (never waited on).
LoadedText read_score_text(const QString& file_name);

}  // namespace dovrel
