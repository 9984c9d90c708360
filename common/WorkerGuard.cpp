/*
 * Turns the exception being handled into a class and message and writes failure lines to the debug
 * sink, the pieces RunGuarded builds on.
 */
#include "common/WorkerGuard.h"

#include <exception>

#include "platform/DebugLog.h"
#include "platform/ExceptionName.h"

namespace sorrel {

std::string TCaughtException::Text() const {
    return Known ? ClassName + ": " + Message : Message;
}

TCaughtException CurrentException() {
    try {
        // Rethrows the handled exception only to sort it by type; outside a handler this would
        // call std::terminate.
        throw;
    } catch (const std::exception& e) {
        return {ExceptionClassName(e), e.what(), true};
    } catch (...) {
        return {"unknown", "unknown exception", false};
    }
}

std::string CurrentExceptionText() {
    return CurrentException().Text();
}

void LogWorkerFailure(std::string_view where, std::string_view reason) {
    std::string line;
    try {
        line.reserve(where.size() + reason.size() + 2);
        line.append(where).append(": ").append(reason);
        OutputDebugString(line);
    } catch (...) {
        // Out of memory while logging: the failure still reaches the owner.
    }
}

}  // namespace sorrel
