/*
 * Resolves IPv4 names with c-ares on the calling thread. LookupIPv4 starts one query on a fresh
 * channel, then polls the channel's sockets together with an optional abandon descriptor until the
 * callback marks the answer done, the deadline passes or the descriptor becomes readable. The
 * stop_token overload turns a stop request into a write on an eventfd that it passes as that
 * descriptor. The name server list is process-wide state behind serversMutex; each lookup reads it
 * when its channel is created.
 */
#include "common/NameLookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/UniqueFd.h"
#include "platform/WaitRules.h"

namespace sorrel {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex serversMutex;
std::string serversCsv;  // guarded by serversMutex

bool libraryReady() {
    // The function-local static runs ares_library_init once, on the first call from any thread; a
    // failed start is remembered, and every later lookup then fails.
    static const int status = ares_library_init(ARES_LIB_INIT_ALL);
    return status == ARES_SUCCESS;
}

// One lookup's answer, filled by c-ares's callback on the asking thread.
struct TAnswer {
    bool done = false;
    int status = ARES_ENODATA;
    std::vector<uint32_t> addresses;
};

// c-ares calls this from inside ares_process_fd or ares_destroy on the asking thread. It keeps
// only AF_INET addresses, already in network byte order, and frees the result list it was handed.
void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* answer = static_cast<TAnswer*>(arg);
    answer->done = true;
    answer->status = status;
    if (!result) return;
    for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next)
        if (n->ai_family == AF_INET && n->ai_addr)
            answer->addresses.push_back(reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr.s_addr);
    ares_freeaddrinfo(result);
}

// A channel that is destroyed with its scope; pending callbacks run (with ARES_EDESTRUCTION) before the
// answer they write to goes away, since the answer is declared first.
class TChannel {
public:
    TChannel() = default;
    ~TChannel() {
        if (channel_) ares_destroy(channel_);
    }
    TChannel(const TChannel&) = delete;
    TChannel& operator=(const TChannel&) = delete;
    int Init(const std::string& servers) {
        int status = ares_init(&channel_);
        if (status != ARES_SUCCESS) {
            // Nulling the handle keeps the destructor from destroying a channel that was never
            // made.
            channel_ = nullptr;
            return status;
        }
        // A channel whose server list is refused is still destroyed by the destructor; the
        // returned status reports the refusal.
        if (!servers.empty()) status = ares_set_servers_ports_csv(channel_, servers.c_str());
        return status;
    }
    ares_channel Get() const { return channel_; }

private:
    ares_channel channel_ = nullptr;
};

TNameLookup failed(TNameLookup::TStatus status, std::string error) {
    TNameLookup result;
    result.Status = status;
    result.Error = std::move(error);
    return result;
}

TNameLookup fromAnswer(const TAnswer& answer, const std::string& name) {
    TNameLookup result;
    if (answer.status == ARES_SUCCESS && !answer.addresses.empty()) {
        result.Status = TNameLookup::TStatus::Ok;
        result.Addresses = answer.addresses;
        return result;
    }
    // A success that brought no IPv4 address reaches the ARES_SUCCESS case and is reported as
    // NotFound.
    switch (answer.status) {
        case ARES_SUCCESS:
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
            return failed(TNameLookup::TStatus::NotFound, "no address for \"" + name + "\"");
        case ARES_ETIMEOUT:
            return failed(TNameLookup::TStatus::TimedOut,
                          "no answer from the name server for \"" + name + "\"");
        default:
            return failed(TNameLookup::TStatus::Failed,
                          "looking up \"" + name + "\" failed: " + ares_strerror(answer.status));
    }
}

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamps the value to the range 0 to 1,000,000 ms, so it fits an int and a passed deadline
    // reads as 0.
    return static_cast<int>(std::clamp<long long>(left, 0, 1000 * 1000));
}

}  // namespace

TNameLookup LookupIPv4(const std::string& name, uint32_t timeoutMs, int abandonFd) {
    in_addr dotted{};
    const bool isDotted = inet_pton(AF_INET, name.c_str(), &dotted) == 1;
    if (!isDotted) AssertMayWait("A name lookup");
    if (isDotted) {
        TNameLookup result;
        result.Status = TNameLookup::TStatus::Ok;
        result.Addresses.push_back(dotted.s_addr);
        return result;
    }
    // An embedded NUL would cut the name short at c_str(), so such a name is refused.
    if (name.empty() || name.find('\0') != std::string::npos)
        return failed(TNameLookup::TStatus::NotFound, "no address for an empty name");
    if (!libraryReady()) return failed(TNameLookup::TStatus::Failed, "the name resolver cannot start");

    TAnswer answer;
    TChannel channel;
    // The server list is read at every lookup, so a SetNameServers call takes effect from the next
    // lookup on.
    if (const int status = channel.Init(NameServers()); status != ARES_SUCCESS)
        return failed(TNameLookup::TStatus::Failed,
                      std::string("the name resolver cannot start: ") + ares_strerror(status));
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(channel.Get(), name.c_str(), nullptr, &hints, onAnswer, &answer);

    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!answer.done) {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel.Get(), sockets, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM + 1];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events) fds[count++] = {sockets[i], events, 0};
        }
        const nfds_t resolverCount = count;
        // The abandon descriptor goes after the resolver sockets, so its slot is always
        // resolverCount.
        if (abandonFd >= 0) fds[count++] = {abandonFd, POLLIN, 0};

        const int left = remainingMs(deadline);
        if (left == 0)
            return failed(TNameLookup::TStatus::TimedOut, "no answer for \"" + name + "\" in time");
        timeval most{left / 1000, (left % 1000) * 1000};
        timeval wait{};
        ares_timeout(channel.Get(), &most, &wait);
        // ares_timeout yields the shorter of its own next retry time and `most`. Rounding
        // microseconds up (1500 µs becomes 2 ms) keeps poll from waking before c-ares's timer is
        // due.
        const int waitMs = static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);

        const int ready = poll(fds, count, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0)
            return failed(TNameLookup::TStatus::Failed, std::string("poll: ") + std::strerror(errno));
        // Abandonment is checked before any processing, so a signalled descriptor wins even when
        // an answer arrived in the same poll.
        if (abandonFd >= 0 && fds[resolverCount].revents != 0)
            return failed(TNameLookup::TStatus::Abandoned, "the lookup of \"" + name + "\" was abandoned");
        if (ready == 0) {
            ares_process_fd(channel.Get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
            continue;
        }
        for (nfds_t i = 0; i < resolverCount && !answer.done; ++i) {
            const short r = fds[i].revents;
            if (r == 0) continue;
            // POLLERR and POLLHUP are passed as readable so that c-ares reads the socket and sees
            // the error itself.
            ares_process_fd(channel.Get(), (r & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                            (r & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
    return fromAnswer(answer, name);
}

TNameLookup LookupIPv4(const std::string& name, uint32_t timeoutMs, std::stop_token stop) {
    if (!stop.stop_possible()) return LookupIPv4(name, timeoutMs, -1);
    TUniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return failed(TNameLookup::TStatus::Failed, std::string("eventfd: ") + std::strerror(errno));
    const int fd = wake.Get();
    // If stop was already requested, std::stop_callback runs the lambda inside its constructor,
    // and the lookup returns Abandoned at its first poll. onStop is destroyed before wake, so the
    // callback cannot write to a closed descriptor.
    std::stop_callback onStop(stop, [fd] {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
    });
    return LookupIPv4(name, timeoutMs, fd);
}

bool SetNameServers(const std::string& servers) {
    if (!servers.empty()) {
        if (!libraryReady()) return false;
        TChannel probe;
        // A throwaway channel checks the list, so a list c-ares refuses never reaches serversCsv.
        if (probe.Init(servers) != ARES_SUCCESS) return false;
    }
    std::lock_guard lock(serversMutex);
    serversCsv = servers;
    return true;
}

std::string NameServers() {
    std::lock_guard lock(serversMutex);
    return serversCsv;
}

}  // namespace sorrel
