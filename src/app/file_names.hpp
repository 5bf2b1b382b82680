#pragma once
// File names between Qt and the engine: QFile's encoding of names (the locale's, as the system
// uses them), so a name that is not valid text still reaches the same file.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <filesystem>

namespace dovrel {

inline std::filesystem::path path_from(const QString& s) {
    return std::filesystem::path(QFile::encodeName(s).toStdString());
}

inline QString qstring_from(const std::filesystem::path& p) {
    return QFile::decodeName(QByteArray::fromStdString(p.string()));
}

}  // namespace dovrel
