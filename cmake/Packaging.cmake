# Two Debian packages, one per install component: quorvel-cli (the sender and the simulator, no
# Qt, so a headless bench installs a handful of libraries) and quorvel (the window with its
# desktop entry, icons, metadata and image types), which depends on the first at the same
# version. Dependencies on the system's libraries are read from what each program actually links
# (dpkg-shlibdeps). Each package carries its copyright file and the changelog, as Debian asks.
# The package's version is the project's with Debian revision QUORVEL_DEB_REVISION (0.25-1): the
# packaging is not the program, and pkg/changelog has an entry for each of its releases.
include(${PROJECT_SOURCE_DIR}/res/product.cmake)

# The documents every package carries, under its own name in /usr/share/doc.
find_program(QUORVEL_GZIP gzip)
# A package with a Debian revision keeps its changelog as changelog.Debian.gz.
set(changelog_gz ${PROJECT_BINARY_DIR}/pkg/changelog.Debian.gz)
if(QUORVEL_GZIP)
    add_custom_command(
        OUTPUT ${changelog_gz}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/pkg
        COMMAND ${QUORVEL_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/pkg/changelog > ${changelog_gz}
        DEPENDS ${PROJECT_SOURCE_DIR}/pkg/changelog
        COMMENT "Compressing the changelog"
        VERBATIM)
    add_custom_target(quorvel_changelog ALL DEPENDS ${changelog_gz})
endif()
function(quorvel_install_package_docs component package)
    install(FILES ${PROJECT_SOURCE_DIR}/pkg/copyright
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
    # What lintian is told to pass over, each with its reason (docs/install.md).
    install(FILES ${PROJECT_SOURCE_DIR}/pkg/lintian/${package}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component})
    if(QUORVEL_GZIP)
        install(FILES ${changelog_gz}
                DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
    endif()
endfunction()

set(QUORVEL_CLI_PACKAGE ${QUORVEL_EXECUTABLE}-cli)
quorvel_install_package_docs(cli ${QUORVEL_CLI_PACKAGE})
set(CPACK_COMPONENTS_ALL cli)
if(QUORVEL_BUILD_GUI)
    quorvel_install_package_docs(gui ${QUORVEL_EXECUTABLE})
    list(APPEND CPACK_COMPONENTS_ALL gui)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUORVEL_EXECUTABLE})
set(CPACK_PACKAGE_VENDOR ${QUORVEL_MAKER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# CPackDeb puts this summary in front of every component's description unless it is CPack's own
# default text; left at that, each package's description below starts with its own synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_HOMEPAGE_URL ${QUORVEL_URL})
set(CPACK_PACKAGE_CONTACT ${QUORVEL_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
# And, as Debian's own packages are stripped, without the compiler's .comment and .note notes.
configure_file(${PROJECT_SOURCE_DIR}/cmake/StripNotes.cmake.in ${PROJECT_BINARY_DIR}/StripNotes.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/StripNotes.cmake)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUORVEL_DEB_REVISION})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVEL_MAKER} <${QUORVEL_CONTACT}>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${QUORVEL_EXECUTABLE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_COMPONENT_CLI_DISPLAY_NAME "Command-line sender and receiver simulator")
set(CPACK_DEBIAN_CLI_PACKAGE_NAME ${QUORVEL_CLI_PACKAGE})
set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS bash-completion)
# The first line is the synopsis, the rest the text below it.
set(CPACK_COMPONENT_CLI_DESCRIPTION
    "Command-line sender and receiver simulator for Quorvel\n\
${QUORVEL_NAME} loads an upgrade image (.auc or .buc) into a satellite\n\
receiver-decoder over an RS-232 line at 115200 baud, 8N1. This package holds\n\
the command-line sender quorvel-send, for scripts and benches of receivers,\n\
and the receiver simulator quorvel-ird-sim, which answers the transfer\n\
protocol on a pseudo-terminal for training and tests. It needs no desktop.")

set(CPACK_COMPONENT_GUI_DISPLAY_NAME "Window")
set(CPACK_DEBIAN_GUI_PACKAGE_NAME ${QUORVEL_EXECUTABLE})
# The window lays its controls out in Liberation Sans where the template's face is missing.
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "${QUORVEL_CLI_PACKAGE} (= ${QUORVEL_DEB_VERSION}), fonts-liberation")
set(CPACK_COMPONENT_GUI_DESCRIPTION
    "${QUORVEL_SUMMARY}\n\
${QUORVEL_NAME} loads an upgrade image (.auc or .buc) into a satellite\n\
receiver-decoder over an RS-232 line at 115200 baud, 8N1. This package holds\n\
the window, which shows each step of the handshake, the retry count, the\n\
progress and the times, with its desktop entry and the two image types, so\n\
that an image opens from the file manager.")

include(CPack)
