#pragma once
// The program's name, version and the maker's address as the window shows them, and the string
// table entries the window loads. Kept in one place so that the build can supply them later.

constexpr const char* QUORVEL_PROGRAM_NAME = "Quorvel";
constexpr const char* QUORVEL_VERSION_TEXT = "0.25";
constexpr const char* QUORVEL_WEB_ADDRESS = "https://www.quorvel.example";

// IDS_ABOUTBOX: the About item of the window menu.
constexpr const char* QUORVEL_IDS_ABOUTBOX = "&About Quorvel...";
