// RunGuarded: the one place where an exception that escapes a worker thread's body is handled.
//
// Policy: every thread we start runs its body through RunGuarded. An exception (of any type) that
// escapes the body is caught at the thread's top, written to the debug sink as "<where>: <text>", and
// handed to the owner's failure callback, which turns it into that worker's or task's failure (a
// state, a reason text, an error event). It never reaches std::terminate, so one faulty body never
// ends the process. RunGuarded itself never throws; a failure callback that throws is logged and
// ignored.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace sorrel {

// The text of the exception being handled: "<class>: <message>" for a std::exception, "unknown
// exception" otherwise. Call only inside a catch block.
std::string CurrentExceptionText();

// Writes "<where>: <reason>" to the debug sink.
void LogWorkerFailure(std::string_view where, std::string_view reason);

// Runs body(); true when it returned normally. On an exception: logs it and calls onFailure(reason)
// with the exception's text, then returns false.
template <class Body, class OnFailure>
bool RunGuarded(std::string_view where, Body&& body, OnFailure&& onFailure) noexcept {
    std::string reason;
    try {
        std::forward<Body>(body)();
        return true;
    } catch (...) {
        reason = CurrentExceptionText();
    }
    LogWorkerFailure(where, reason);
    try {
        std::forward<OnFailure>(onFailure)(reason);
    } catch (...) {
        LogWorkerFailure(where, "failure handler raised " + CurrentExceptionText());
    }
    return false;
}

// The same for a body whose failure only needs to be logged.
template <class Body>
bool RunGuarded(std::string_view where, Body&& body) noexcept {
    return RunGuarded(where, std::forward<Body>(body), [](const std::string&) {});
}

}  // namespace sorrel
