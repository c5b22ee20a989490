#pragma once
// File names between the file system and the window. A name is only bytes, and Qt's decoding
// turns bytes that are no UTF-8 into U+FFFD, which no encoding brings back: a Latin-1 name
// would then never open. The window keeps a name's bytes as they came (from the command line,
// or found again for what the chooser returned) and shows them with each stray byte as the
// Latin-1 character it stands for.
//
// Thread safety: no state; any thread (the window calls them on its own).

#include <QString>
#include <string>

// The name to show for bytes: UTF-8 where it is, every other byte as its Latin-1 character.
QString ShownFileName(const std::string& bytes);
// The bytes to open for a name the chooser returned or the user typed: the name encoded as the
// system encodes file names; when no file has that name but one exists by the Latin-1 bytes of
// it (a name typed on a UTF-8 desktop for a file named in Latin-1), or a directory entry decodes
// to it (the chooser's own decoding, U+FFFD and all), that file's bytes.
std::string FileNameBytes(const QString& name);
