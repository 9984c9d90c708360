// The pictures of Lumbry, painted in code so they stay sharp at every scale: the bar meter of each
// level (1 to 7 bars lit: green for 7 to 5, yellow for 4 and 3, red for 2 and 1), the no-network
// meter with a large red mark, and the two small pictures beside the window's links.
#pragma once

#include <QIcon>

namespace lumbry {

// picture: 1..7 (Image1..Image7, levels 7 down to 1) or 11 (Image11, no network).
QIcon LevelIcon(int picture);

QIcon SpeedTestIcon();  // Image8
QIcon AboutIcon();      // Image9

}  // namespace lumbry
