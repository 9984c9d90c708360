// The two pictures of the favorites page: the desktop theme's icons when it has them, else painted.
#pragma once

#include <QIcon>

namespace caskel {

QIcon FavoritesFolderIcon();
QIcon BackupIcon();

}  // namespace caskel
