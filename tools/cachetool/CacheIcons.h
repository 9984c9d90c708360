// Wendle's icon: the desktop theme's when it has one, else painted.
#pragma once

#include <QIcon>

namespace wendle {

QIcon WendleIcon();

}  // namespace wendle
