// The Internet check: a HEAD of the first probe address, of the second when the first does not answer
// 200, and, when either did, a GET of the outside-address page whose first <h2> holds the address.
// Asynchronous on the GUI thread's event loop; every request has a time-out and the page a size cap.
// With SORREL_LOOPBACK_ONLY set, addresses outside 127.0.0.0/8 and localhost fail without a request.
#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <functional>
#include <string>

namespace orrin {

struct TCheckAddresses {
    std::string FirstProbe, SecondProbe, OutsideAddressPage;
    int TimeoutMs = 10000;
};

// The text between the first "<h2>" and the next "</h2>"; empty when either is missing.
std::string OutsideAddressOf(const std::string& page);

class TConnectionCheck : public QObject {
public:
    // connected: a probe answered 200; outside: the page's <h2> text (empty when none).
    using Done = std::function<void(bool connected, const std::string& outside)>;

    explicit TConnectionCheck(TCheckAddresses addresses, QObject* parent = nullptr);
    // Starts a check unless one runs; done runs later, once.
    bool Start(Done done);
    bool Running() const { return running_; }

private:
    void probe(const std::string& address, std::function<void(bool)> next);
    void fetchOutside();

    static constexpr qint64 kMaxPageBytes = 64 * 1024;
    TCheckAddresses addresses_;
    QNetworkAccessManager manager_;
    Done done_;
    bool running_ = false;
};

}  // namespace orrin
