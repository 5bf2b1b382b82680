#include "app/score_file_text.hpp"

#include <QFile>
#include <QStringDecoder>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/error.hpp"

namespace dovrel {

LoadedText editor_text(QByteArrayView bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    LoadedText loaded;
    loaded.text = utf8(bytes);
    loaded.valid_utf8 = !utf8.hasError();
    loaded.text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    loaded.text.replace(QChar('\r'), QChar('\n'));
    return loaded;
}

LoadedText read_score_text(const QString& file_name) {
    const std::string native = QFile::encodeName(file_name).toStdString();
    errno = 0;
    std::FILE* f = std::fopen(native.c_str(), "rb");
    if (!f) throw Error(ErrorKind::Io, std::strerror(errno) + std::string(": ") + native);
    std::string bytes;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) throw Error(ErrorKind::Io, std::strerror(err) + std::string(": ") + native);
    return editor_text(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

}  // namespace dovrel
