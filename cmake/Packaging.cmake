# The Debian package: everything the install rules put in place (the programs, and with the
# window its desktop entry, icons and AppStream metadata), with its dependencies read from the
# libraries the programs actually link (dpkg-shlibdeps).
include(${PROJECT_SOURCE_DIR}/res/product.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUORVEL_EXECUTABLE})
set(CPACK_PACKAGE_VENDOR ${QUORVEL_MAKER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${QUORVEL_SUMMARY})
set(CPACK_PACKAGE_HOMEPAGE_URL ${QUORVEL_URL})
set(CPACK_PACKAGE_CONTACT ${QUORVEL_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVEL_MAKER} <${QUORVEL_CONTACT}>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window lays its controls out in Liberation Sans where the template's face is missing.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation")
# The summary above is the synopsis line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "${QUORVEL_NAME} loads an upgrade image (.auc or .buc) into a satellite receiver-decoder\n\
over an RS-232 line at 115200 baud, 8N1. The package holds the window program,\n\
the command-line sender quorvel-send and the receiver simulator quorvel-ird-sim.")

include(CPack)
