#include "loader_app_base.h"

int CLoaderAppBase::StartSockets() {
    return m_sockets.Startup();
}
