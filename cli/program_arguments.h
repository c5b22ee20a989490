#pragma once
// CProgramArguments: the program's arguments as UTF-8, read once at the start, whatever the
// system's code page. On Windows the C runtime's argv holds them in the ANSI code page, where a
// path such as C:\Prüf ordner\Bild ä.auc, or one in Cyrillic, does not survive: they are read
// from the wide command line instead. The console's output is set to UTF-8 to match, so that
// the names print as they were given.
//
// Thread safety: the main thread, before any other starts.

#include <string>
#include <vector>

class CProgramArguments {
public:
    // argv[0] first, as main received them.
    static std::vector<std::string> Utf8(int argc, char** argv);
};
