#pragma once
// The program's name as its message boxes show it in their caption: the program file's name
// without its extension, as the window framework takes it when the application gives none.

#include <string>

std::string AppName();
