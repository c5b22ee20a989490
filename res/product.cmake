# The names, maker and addresses of the product, in one place. The version itself is the
# project's (project(Quorvel VERSION ...)); everything the user or the desktop sees is made
# from these: the About box, the window caption, the Windows version record, the desktop entry,
# the AppStream metadata and the package.

set(QUORVEL_NAME "Quorvel")
set(QUORVEL_PRODUCT_NAME "Quorvel Application")
set(QUORVEL_MAKER "Ostrevan")
set(QUORVEL_URL "https://www.quorvel.example")
set(QUORVEL_CONTACT "support@quorvel.example")
set(QUORVEL_SUMMARY "Load upgrade images into satellite receivers over a serial cable")

# The installed program, its icon and its desktop identity (reverse domain of the web address).
set(QUORVEL_EXECUTABLE "quorvel")
set(QUORVEL_ICON_NAME "quorvel")
set(QUORVEL_APP_ID "example.quorvel.Quorvel")
# The two image types, as the desktop's shared MIME database knows them.
set(QUORVEL_MIME_AUC "application/x-quorvel-auc")
set(QUORVEL_MIME_BUC "application/x-quorvel-buc")

# The fixed part of the Windows version record stays at 1.0.0.1 whatever the shown version is.
set(QUORVEL_FILE_VERSION_MAJOR 1)
set(QUORVEL_FILE_VERSION_MINOR 0)
set(QUORVEL_FILE_VERSION_PATCH 0)
set(QUORVEL_FILE_VERSION_BUILD 1)

# The date of this version's release, for the AppStream metadata.
set(QUORVEL_RELEASE_DATE "2026-12-18")

# The Debian packages' revision of this version (0.25-1): a new packaging of the same program
# counts it up, and pkg/changelog gets an entry for it.
set(QUORVEL_DEB_REVISION 1)
set(QUORVEL_DEB_VERSION ${PROJECT_VERSION}-${QUORVEL_DEB_REVISION})
