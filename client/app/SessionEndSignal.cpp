/*
 * Turns SIGTERM, SIGHUP and SIGINT into Triggered on the window thread through a self-pipe. The
 * handler writes the signal number as one byte to the write end it finds in an atomic global, and
 * a notifier on the read end emits one Triggered per byte read. Only the watcher that claims the
 * global installs handlers; a later one stays inactive.
 */
#include "client/app/SessionEndSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace sorrel {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
std::atomic<int> gWriteFd{-1};

void onSignal(int number) {
    // write may change errno under the interrupted code, so the handler puts it back before
    // returning.
    const int saved = errno;
    const int fd = gWriteFd.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(number);
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

TSessionEndSignal::TSessionEndSignal(QObject* parent) : QObject(parent) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_.Reset(fds[0]);
    write_.Reset(fds[1]);
    int expected = -1;
    // A second watcher finds the global taken and stops here, with no notifier and no handlers, so
    // Active() reports false.
    if (!gWriteFd.compare_exchange_strong(expected, write_.Get())) return;
    notifier_ = std::make_unique<QSocketNotifier>(read_.Get(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        // The read end is non-blocking, so the loop drains every queued byte and stops when the
        // pipe is empty.
        while (::read(read_.Get(), &byte, 1) == 1)
            emit Triggered(byte);
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kSignals)
        ::sigaction(number, &action, nullptr);
}

TSessionEndSignal::~TSessionEndSignal() {
    if (!notifier_) return;
    for (int number : kSignals)
        ::signal(number, SIG_DFL);
    gWriteFd.store(-1);
}

}  // namespace sorrel
