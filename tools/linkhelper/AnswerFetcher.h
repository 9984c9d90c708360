// One GET at a time, asynchronous, on the GUI thread's event loop: the window never waits for it.
// A new request (or Cancel) aborts the one in flight, so an answer that comes late for an older link is
// never delivered. Failure contract: a request that cannot be sent, an answer other than 200, one that
// takes longer than the time-out or grows past the size cap is delivered as a failure with no bytes.
// With SORREL_LOOPBACK_ONLY set, addresses outside 127.0.0.0/8 and localhost fail at once.
#pragma once

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <functional>
#include <string>

namespace tollet {

class TAnswerFetcher : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(bool ok, const std::string& bytes)>;

    TAnswerFetcher(int timeoutMs, size_t maxBytes, QObject* parent = nullptr);
    ~TAnswerFetcher() override;

    // Starts a GET; done runs later on this object's thread, exactly once unless cancelled first.
    void Get(const std::string& address, Done done);
    void Cancel();
    bool Busy() const { return !reply_.isNull(); }

private:
    void finish(bool ok);

    QNetworkAccessManager manager_;
    QPointer<QNetworkReply> reply_;
    Done done_;
    QByteArray received_;
    int timeoutMs_;
    size_t maxBytes_;
    unsigned serial_ = 0;  // changes with every Get and Cancel: a queued failure for an older one is dropped
};

}  // namespace tollet
