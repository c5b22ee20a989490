/*
 * Builds one icon from the folder's PNG files; if there are none, it is null.
 */
#include "app_icon.h"

#include <QDir>

#include "res/product_info.h"

QIcon LoadAppIcon() {
    QIcon icon;
    const QDir dir(QStringLiteral(QUORVEL_ICON_RESOURCE_DIR));
    for (const QString& name : dir.entryList({QStringLiteral("*.png")}, QDir::Files)) {
        icon.addFile(dir.filePath(name));
    }
    return icon;
}
