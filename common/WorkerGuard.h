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
#include <type_traits>
#include <utility>

namespace sorrel {

// An exception caught: its class and its message, apart, for owners that report them apart.
struct TCaughtException {
    std::string ClassName;  // "unknown" for a type that is not a std::exception
    std::string Message;    // "unknown exception" then
    bool Known = false;     // a std::exception
    // "<class>: <message>", or "unknown exception".
    std::string Text() const;
};

// The exception being handled. Call only inside a catch block.
TCaughtException CurrentException();

// The text of the exception being handled: CurrentException().Text(). Call only inside a catch block.
std::string CurrentExceptionText();

// Writes "<where>: <reason>" to the debug sink.
void LogWorkerFailure(std::string_view where, std::string_view reason);

// Runs body(); true when it returned normally. On an exception: logs it and calls onFailure with it,
// then returns false. onFailure takes the exception's text (const std::string&) or the exception
// itself (const TCaughtException&).
template <class Body, class OnFailure>
bool RunGuarded(std::string_view where, Body&& body, OnFailure&& onFailure) noexcept {
    TCaughtException caught;
    std::string reason;
    try {
        std::forward<Body>(body)();
        return true;
    } catch (...) {
        try {
            caught = CurrentException();
            reason = caught.Text();
        } catch (...) {
            // Out of memory while taking the text: the failure still reaches the owner, without it.
        }
    }
    LogWorkerFailure(where, reason);
    try {
        if constexpr (std::is_invocable_v<OnFailure&&, const TCaughtException&>)
            std::forward<OnFailure>(onFailure)(caught);
        else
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
