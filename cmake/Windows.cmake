# The Windows build: the program files with their version record and icon, and the zip a
# technician unpacks (quorvel.exe, quorvel-send.exe, README-Windows.txt, LICENSES.txt); the
# installer is WindowsInstaller.cmake's.
include(${PROJECT_SOURCE_DIR}/res/product.cmake)

# The icon is drawn by the native build's icon tool (it needs Qt, which this build has not):
# run.sh passes its .ico. Without one the program file carries no icon.
set(QUORVEL_ICO_FILE "" CACHE FILEPATH "The application icon (.ico) made by the native build")
set(rc_in ${PROJECT_SOURCE_DIR}/res/quorvel.rc.in)
# Both programs carry the same manifest.
set(QUORVEL_MANIFEST_FILE ${PROJECT_BINARY_DIR}/res/quorvel.manifest)
configure_file(${PROJECT_SOURCE_DIR}/res/quorvel.manifest.in ${QUORVEL_MANIFEST_FILE} @ONLY)
if(QUORVEL_ICO_FILE AND EXISTS ${QUORVEL_ICO_FILE})
    configure_file(${rc_in} ${PROJECT_BINARY_DIR}/res/quorvel.rc @ONLY)
else()
    message(WARNING "No QUORVEL_ICO_FILE: quorvel-send.exe is built without its icon")
    file(READ ${rc_in} rc_text)
    string(REGEX REPLACE "IDR_MAINFRAME ICON [^\n]*\n" "" rc_text "${rc_text}")
    file(WRITE ${PROJECT_BINARY_DIR}/res/quorvel.rc.noicon.in "${rc_text}")
    configure_file(${PROJECT_BINARY_DIR}/res/quorvel.rc.noicon.in ${PROJECT_BINARY_DIR}/res/quorvel.rc @ONLY)
endif()
# Included from the top folder, so every folder below sees it. A target that compiles it links
# quorvel_product, whose header gives the script its texts and numbers.
set(QUORVEL_RC_FILE ${PROJECT_BINARY_DIR}/res/quorvel.rc)
enable_language(RC)

# What goes into the zip beside the program.
set(QUORVEL_WINDOWS_NOTES
    /usr/share/doc/gcc-mingw-w64-base/copyright
    /usr/share/doc/mingw-w64-x86-64-dev/copyright
    /usr/share/doc/libcli11-dev/copyright
    /usr/share/doc/nlohmann-json3-dev/copyright)
set(licences ${PROJECT_BINARY_DIR}/LICENSES.txt)
# The product's own terms first, as the Debian packages' copyright file states them.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/pkg/copyright)
file(READ ${PROJECT_SOURCE_DIR}/pkg/copyright copyright)
string(REGEX MATCH "\nLicense: proprietary\n(( [^\n]*\n)+)" terms "${copyright}")
set(terms "${CMAKE_MATCH_1}")
string(REGEX MATCH "\nCopyright: ([^\n]*)\n" holder "${copyright}")
set(holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "(^|\n) \.\n" "\\1\n" terms "${terms}")
string(REGEX REPLACE "(^|\n) " "\\1" terms "${terms}")
string(REPLACE "\n" "\r\n" terms "${terms}")
file(WRITE ${licences}
    "${QUORVEL_NAME} ${PROJECT_VERSION} for Windows: licence terms and notices\r\n\r\n"
    "Copyright ${holder}\r\n\r\n${terms}\r\n"
    "Third-party notices\r\n\r\n"
    "quorvel.exe and quorvel-send.exe are linked statically with the GCC runtime libraries\r\n"
    "(libgcc, libstdc++, under the GCC Runtime Library Exception), the mingw-w64 runtime and its\r\n"
    "winpthreads; quorvel-send.exe also includes the header-only CLI11 (BSD-3-Clause) and\r\n"
    "nlohmann-json (MIT) libraries. Their terms follow, as their packagers state them.\r\n")
foreach(note IN LISTS QUORVEL_WINDOWS_NOTES)
    if(EXISTS ${note})
        file(READ ${note} text)
        string(REPLACE "\r\n" "\n" text "${text}")
        string(REPLACE "\n" "\r\n" text "${text}")
        file(APPEND ${licences} "\r\n======== ${note} ========\r\n\r\n${text}")
    endif()
endforeach()
# The technician's one page, as Notepad shows it best: UTF-8 with its mark, CRLF lines.
set(readme_windows ${PROJECT_BINARY_DIR}/README-Windows.txt)
configure_file(${PROJECT_SOURCE_DIR}/pkg/windows/README-Windows.txt ${readme_windows}.lf @ONLY)
file(READ ${readme_windows}.lf readme)
string(REPLACE "\n" "\r\n" readme "${readme}")
string(ASCII 239 187 191 bom)
file(WRITE ${readme_windows} "${bom}${readme}")
install(FILES ${readme_windows} ${licences} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${QUORVEL_EXECUTABLE})
set(CPACK_PACKAGE_VENDOR ${QUORVEL_MAKER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${QUORVEL_EXECUTABLE}-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# CLI11 is header-only: take its headers from the build machine, alone. Its own package would
# put the build machine's whole /usr/include on the cross compiler's path.
find_path(QUORVEL_CLI11_ROOT CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(cli11_stage ${PROJECT_BINARY_DIR}/cli11)
file(MAKE_DIRECTORY ${cli11_stage})
file(CREATE_LINK ${QUORVEL_CLI11_ROOT}/CLI ${cli11_stage}/CLI SYMBOLIC)
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${cli11_stage})

# nlohmann-json likewise (the JSON lines of --json).
find_path(QUORVEL_NLOHMANN_ROOT nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(CREATE_LINK ${QUORVEL_NLOHMANN_ROOT}/nlohmann ${cli11_stage}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${cli11_stage})
