// The reasons the network layer gives for a failed source ("Could not connect to h:80: connection
// refused by 127.0.0.1:80", a server's status line) in the window's language. The service keeps and
// sends its own text; the client turns the kinds it knows into Chinese and shows any other as it came.
#pragma once

#include <QString>

namespace sorrel {

QString LocalFailReason(const QString& reason);

}  // namespace sorrel
