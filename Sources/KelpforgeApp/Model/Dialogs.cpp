// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Model/Dialogs.hpp"

#include <QByteArray>
#include <QFile>

namespace kelpforge {

// Converts between Qt strings and file system paths through QFile's name encoding, and turns UTF-8
// text into a QString; lengths travel with the pointers, so a string_view needs no terminating
// null.
std::filesystem::path pathFromQString(const QString& text) {
    const QByteArray bytes = QFile::encodeName(text);
    return std::filesystem::path(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

QString qStringFromPath(const std::filesystem::path& path) {
    const std::string& native = path.native();
    return QFile::decodeName(QByteArray(native.data(), static_cast<qsizetype>(native.size())));
}

QString qString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace kelpforge
