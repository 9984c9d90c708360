// The program's run: the single-instance check, the window and the event loop.
#pragma once

namespace lumbry {

// Returns the exit code. A second instance shows "Lumbry已经打开" and returns 0 at once.
int RunLumbry();

}  // namespace lumbry
