#include "file_names.h"

#include <QFile>
#include <filesystem>
#include <system_error>

namespace {

bool Exists(const std::string& bytes) {
    std::error_code ec;
    return !bytes.empty() && std::filesystem::exists(std::filesystem::path(bytes), ec);
}

// The length of a valid UTF-8 sequence at text[at], 0 when none starts there.
size_t Utf8Length(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t n = 0;
    unsigned cp = 0, min = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2, cp = lead & 0x1Fu, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3, cp = lead & 0x0Fu, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4, cp = lead & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (at + n > text.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (byte(i) & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

QString ShownFileName(const std::string& bytes) {
    QString shown;
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = Utf8Length(bytes, at);
        if (n == 0) {
            shown += QChar(static_cast<unsigned char>(bytes[at]));
            ++at;
        } else {
            shown += QString::fromUtf8(bytes.data() + at, static_cast<qsizetype>(n));
            at += n;
        }
    }
    return shown;
}

std::string FileNameBytes(const QString& name) {
    const QByteArray encoded = QFile::encodeName(name);
    const std::string bytes(encoded.constData(), static_cast<size_t>(encoded.size()));
    if (name.isEmpty() || Exists(bytes)) return bytes;
    bool bLatin1 = true;
    for (const QChar c : name) bLatin1 = bLatin1 && c.unicode() <= 0xFF;
    if (bLatin1) {
        const QByteArray latin1 = name.toLatin1();
        const std::string raw(latin1.constData(), static_cast<size_t>(latin1.size()));
        if (Exists(raw)) return raw;
    }
    // What the chooser listed it as: the entry of its directory that decodes to that name.
    const std::filesystem::path asked(bytes);
    std::error_code ec;
    std::string found;
    int nFound = 0;
    const QString leaf = QFile::decodeName(QByteArray::fromStdString(asked.filename().string()));
    for (const auto& entry : std::filesystem::directory_iterator(asked.parent_path(), ec)) {
        const std::string entryName = entry.path().filename().string();
        if (QFile::decodeName(QByteArray::fromStdString(entryName)) == leaf ||
            ShownFileName(entryName) == leaf) {
            found = entry.path().string();
            ++nFound;
        }
    }
    return nFound == 1 ? found : bytes;
}
