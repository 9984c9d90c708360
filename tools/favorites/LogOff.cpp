/*
 * Ends the session named by XDG_SESSION_ID with loginctl, waiting up to ten seconds. A missing id,
 * timeout, crash or nonzero exit returns false, with loginctl's stderr or fixed text as the
 * reason.
 */
#include "LogOff.h"

#include <QProcess>
#include <cstdlib>

namespace caskel {

bool TLogindLogOff::LogOff(std::string& error) {
    const char* session = std::getenv("XDG_SESSION_ID");
    if (session == nullptr || session[0] == '\0') {
        error = "no login session";
        return false;
    }
    QProcess process;
    // Arguments go straight to the program, never through a shell.
    process.start("loginctl", {"terminate-session", QString::fromLocal8Bit(session)});
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        error = process.readAllStandardError().trimmed().toStdString();
        if (error.empty()) error = "loginctl failed";
        return false;
    }
    return true;
}

}  // namespace caskel
