#pragma once
// Runs the application's start-up in a test: whileUp runs once the main window is up and
// showing, then the window is closed (as with Esc unless closeWith is given). False when the
// window never came up or start-up returned true.

#include <functional>

class CLoaderApp;
class CLoaderDlg;

bool RunApp(CLoaderApp& app, const std::function<void(CLoaderDlg&)>& whileUp,
            const std::function<void(CLoaderDlg&)>& closeWith = {});
