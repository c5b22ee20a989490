#pragma once
// Identifiers of the application's own resources. The main window's (its template, the icon
// IDR_MAINFRAME and the About item's string IDS_ABOUTBOX) are in ui/resource.h.

constexpr int IDD_ABOUTBOX = 100;
constexpr int IDP_SOCKETS_INIT_FAILED = 103;
