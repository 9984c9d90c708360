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
#include <cstdint>
#include <functional>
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
struct TAddAnswer {
    int32_t Result = -1;
    bool Replied = false;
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

}  // namespace sorrel
