// A person's request to the service, asked without the window thread waiting for it: the command
// module's request thread asks (after the requests queued before it, the poll's among them), and the
// answer comes back to the window thread as a queued call, dropped there when the context object is
// gone. A module that is ending takes no request: the answer is then the failure value, handed over
// the same way, so the caller always hears back exactly once while its context lives.
//
// Threads: AskService on the window thread; `ask` runs on the request thread and may call only the
// module's senders; `answered` runs on the window thread, never inside AskService.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "client/channel/DataModulefrm.h"

namespace sorrel {

template <class Ask, class Answered>
void AskService(TDM& dm, QObject* context, Ask ask, std::invoke_result_t<Ask&> failure, Answered answered) {
    using TResult = std::invoke_result_t<Ask&>;
    const QPointer<QObject> guard(context);
    auto hand = [guard, answered = std::move(answered)](TResult value) {
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) return;
        QMetaObject::invokeMethod(
            app,
            [guard, answered, value = std::move(value)]() mutable {
                if (!guard.isNull()) answered(std::move(value));
            },
            Qt::QueuedConnection);
    };
    if (!dm.PostRequest([ask = std::move(ask), hand]() mutable { hand(ask()); })) hand(std::move(failure));
}

// What the service said to one add: its value (-1 without an answer) and whether any try was answered.
// TooLong: the record does not fit one message, so it was never sent and no try can send it.
struct TAddAnswer {
    int32_t Result = -1;
    bool Replied = false;
    bool TooLong = false;
};

// Sends a record that PrepareAddTask completed (201) from the request thread. On the window thread a
// destination the service already downloads for someone else gets its box, then `answered` hears.
inline void AskAddTask(TDM& dm, QObject* context, const TDownTaskParam& param,
                       std::function<void(const TAddAnswer& answer)> answered) {
    struct TSent {
        TAddAnswer Answer;
        int Answered = 0;  // which try was answered
    };
    AskService(
        dm, context,
        [&dm, param] {
            TSent sent;
            sent.Answer.Result = dm.SendAddTask(param, &sent.Answered, &sent.Answer.Replied);
            return sent;
        },
        TSent{},
        [&dm, destination = param.DestFileName, answered = std::move(answered)](const TSent& sent) {
            // A -1 that answers a repeated try may be the echo of our own first try, whose reply was
            // lost: only the first try's -1 surely means someone else's download.
            if (sent.Answer.Result == -1 && sent.Answered == 1) dm.TellAlreadyDownloading(destination);
            if (answered) answered(sent.Answer);
        });
}

// An add the service may have taken without its answer reaching us is never reported as failed:
// AskAddTaskUntilAnswered sends it again under its first sequence number, one short try after another
// on the request thread (each behind the requests queued meanwhile), until the service answers; a
// repeat it already carried out is answered from its recent replies, so the task is added once. A try
// that could not even wait for its answer (nothing was sent) is repeated only after the time a try
// waits, so nothing spins. `waiting` hears once, on the window thread, that the first tries went
// unanswered; `answered` hears the answer, the failure value when the module ends first, or at once a
// TooLong answer for a record no try can send.
struct TAddRetry {
    TDM& Dm;
    TDownTaskParam Param;
    QPointer<QObject> Guard;
    std::function<void()> Waiting;
    std::function<void(const TAddAnswer& answer)> Answered;
    uint32_t Sequence = 0;
    bool First = true;
};

inline void handToWindow(const QPointer<QObject>& guard, std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(
        app,
        [guard, work = std::move(work)] {
            if (!guard.isNull()) work();
        },
        Qt::QueuedConnection);
}

inline void postAddAgain(const std::shared_ptr<TAddRetry>& retry);

inline void tryAddAgain(const std::shared_ptr<TAddRetry>& retry) {
    TAddAnswer answer;
    int answered = 0;
    const bool first = retry->First;
    retry->First = false;
    const auto started = std::chrono::steady_clock::now();
    answer.Result = retry->Dm.SendAddTask(retry->Param, &answered, &answer.Replied, &retry->Sequence,
                                          first ? TDM::kAddAttempts : 1);
    if (answer.Replied || answer.Result != -1 || retry->Dm.StopFlag().load()) {
        handToWindow(retry->Guard, [retry, answer, answered, first] {
            // A -1 answering a later try of the first send may be the echo of its own first try; a send
            // again is answered from the recent replies, with the answer the add got.
            if (answer.Result == -1 && answer.Replied && (!first || answered == 1))
                retry->Dm.TellAlreadyDownloading(retry->Param.DestFileName);
            if (retry->Answered) retry->Answered(answer);
        });
        return;
    }
    if (first)
        handToWindow(retry->Guard, [retry] {
            if (retry->Waiting) retry->Waiting();
        });
    const auto waited = std::chrono::steady_clock::now() - started;
    const auto tryTime = std::chrono::milliseconds(TDM::kRequestTimeoutMs);
    if (waited >= tryTime) return postAddAgain(retry);
    // Nothing was sent (the transport is closed): the next try waits as long as one try would have.
    const int pauseMs =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(tryTime - waited).count());
    handToWindow(retry->Guard, [retry, pauseMs] {
        QTimer::singleShot(pauseMs, retry->Guard.data(), [retry] { postAddAgain(retry); });
    });
}

inline void postAddAgain(const std::shared_ptr<TAddRetry>& retry) {
    if (!retry->Dm.PostRequest([retry] { tryAddAgain(retry); }))
        handToWindow(retry->Guard, [retry] {
            if (retry->Answered) retry->Answered(TAddAnswer{});
        });
}

inline void AskAddTaskUntilAnswered(TDM& dm, QObject* context, const TDownTaskParam& param,
                                    std::function<void()> waiting,
                                    std::function<void(const TAddAnswer& answer)> answered) {
    auto retry = std::make_shared<TAddRetry>(
        TAddRetry{dm, param, QPointer<QObject>(context), std::move(waiting), std::move(answered)});
    if (!TDM::AddTaskFits(param)) {
        TAddAnswer refused;
        refused.TooLong = true;
        handToWindow(retry->Guard, [retry, refused] {
            if (retry->Answered) retry->Answered(refused);
        });
        return;
    }
    postAddAgain(retry);
}

}  // namespace sorrel
