/*
 * Turns a file's bytes into text with LF line ends, noting whether they decoded cleanly.
 */
#include "app/score_file_text.hpp"

#include <QFile>
#include <QStringDecoder>
#include <string>

#include "common/error.hpp"
#include "score/text_file.hpp"

namespace dovrel {

LoadedText editor_text(QByteArrayView bytes) {
    // Stateless makes a sequence cut off at the end of the bytes count as an error.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    LoadedText loaded;
    loaded.text = utf8(bytes);
    loaded.valid_utf8 = !utf8.hasError();
    // The pairs go first; otherwise "a\r\nb" would end up with two line breaks.
    loaded.text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    loaded.text.replace(QChar('\r'), QChar('\n'));
    return loaded;
}

LoadedText read_score_text(const QString& file_name) {
    const std::string native = QFile::encodeName(file_name).toStdString();
    std::string bytes;
    try {
        bytes = read_file_bytes(native);
    } catch (const Error& e) {
        throw Error(ErrorKind::Io, e.what() + std::string(": ") + native);
    }
    return editor_text(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

}  // namespace dovrel
