/*
 * Turns a file name's bytes into text to show, and such text back into the bytes that open the
 * file. The way back is a search, because decoding may have lost bytes: first the encoded name,
 * then its Latin-1 bytes, then the entries of its directory.
 */
#include "file_names.h"

#include <QFile>
#include <filesystem>
#include <system_error>

#include "transfer/utf8_text.h"

namespace {

bool Exists(const std::string& bytes) {
    std::error_code ec;
    return !bytes.empty() && std::filesystem::exists(std::filesystem::path(bytes), ec);
}

}  // namespace

QString ShownFileName(const std::string& bytes) {
    QString shown;
    for (size_t at = 0; at < bytes.size();) {
        std::uint32_t cp = 0;
        const size_t n = Utf8SequenceLength(bytes, at, cp);
        if (n == 0) {
            // A stray byte 0xE9 becomes U+00E9, and the scan moves on by that one byte.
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
    // Above U+00FF a character has no Latin-1 byte, so that attempt is skipped.
    for (const QChar c : name) bLatin1 = bLatin1 && c.unicode() <= 0xFF;
    if (bLatin1) {
        const QByteArray latin1 = name.toLatin1();
        const std::string raw(latin1.constData(), static_cast<size_t>(latin1.size()));
        if (Exists(raw)) return raw;
    }
    // What the chooser listed it as: the entry of its directory that decodes to that name.
    const std::filesystem::path asked(bytes);
    // A directory that cannot be opened gives no entries instead of an exception.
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
    // Several entries can decode to the same name; only a single match is taken, otherwise the
    // encoded name is returned.
    return nFound == 1 ? found : bytes;
}
