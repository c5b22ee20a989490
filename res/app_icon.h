#pragma once
// The application icon IDR_MAINFRAME: the 16 x 16 picture and its larger versions, for the
// windows and the task bar.

#include <QIcon>

QIcon LoadAppIcon();
