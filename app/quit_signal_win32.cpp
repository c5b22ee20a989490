/*
 * Defines the class with empty bodies, so constructing it installs nothing.
 */
#include "quit_signal.h"

CQuitSignal::CQuitSignal() = default;

CQuitSignal::~CQuitSignal() = default;

void CQuitSignal::CloseWindows() {}
