#include "loader_app_base.h"

int CLoaderAppBase::StartSockets() {
    return m_sockets.Startup();
}

std::string CLoaderAppBase::FileArgument(int argc, char** argv) {
    bool bOptionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!bOptionsEnded && arg == "--") {
            bOptionsEnded = true;
            continue;
        }
        if (bOptionsEnded || arg.empty() || arg[0] != '-') return arg;
    }
    return std::string();
}
