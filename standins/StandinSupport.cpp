#include "standins/StandinSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace sorrel::standin {

namespace {

// Index 0 is the read end handed to the caller and index 1 is the end the handler writes; -1 means
// the signals are not installed yet.
int stopPipe[2] = {-1, -1};

// The handler only calls write(). Because the pipe is non-blocking, a full pipe drops the byte
// instead of stalling the handler, and the descriptor is already readable in that case anyway.
void onStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(stopPipe[1], &byte, 1);
}

}  // namespace

bool ParseLoopback(const std::string& text, in_addr& address) {
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

int InstallStopSignals() {
    // Only the first call creates the pipe and the handlers; later calls return the same
    // descriptor. SIGPIPE is ignored so that writing to a closed peer fails with an error instead
    // of ending the process.
    if (stopPipe[0] < 0) {
        if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
        signal(SIGPIPE, SIG_IGN);
    }
    return stopPipe[0];
}

TRequestLog::TRequestLog(const std::string& fileName) {
    if (!fileName.empty()) {
        // Opens in append mode with close-on-exec. If the open fails, the log falls back to stderr
        // with owned_ left false, so the destructor never closes stderr.
        file_ = std::fopen(fileName.c_str(), "ae");
        owned_ = file_ != nullptr;
    }
    if (!file_) file_ = stderr;
}

TRequestLog::~TRequestLog() {
    if (owned_) std::fclose(file_);
}

void TRequestLog::Line(std::string_view text) {
    // The mutex keeps lines from different threads from interleaving, and the flush lets a reader
    // see each line at once.
    std::lock_guard guard(lock_);
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

std::string EscapeLogField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void AnnounceListening(const in_addr& address, uint16_t port) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    std::printf("listening %s:%u\n", text, static_cast<unsigned>(port));
    std::fflush(stdout);
}

bool ParseStandinOptions(int argc, char** argv, uint16_t defaultPort, TStandinOptions& options) {
    std::string bind = "127.0.0.1";
    // The port is held as a long so that values outside 0..65535 are rejected before being
    // narrowed to uint16_t.
    long port = defaultPort;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given as the last argument, with no value after it, falls through to the usage
        // text.
        const bool hasValue = i + 1 < argc;
        if (arg == "--bind" && hasValue)
            bind = argv[++i];
        else if (arg == "--port" && hasValue)
            port = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--config" && hasValue)
            options.config = argv[++i];
        else if (arg == "--log" && hasValue)
            options.logFile = argv[++i];
        else if (arg == "--tls-cert" && hasValue)
            options.tlsCert = argv[++i];
        else if (arg == "--tls-key" && hasValue)
            options.tlsKey = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: %s [--bind 127.x.x.x] [--port N] [--config FILE] [--log FILE] "
                         "[--tls-cert FILE --tls-key FILE]\n",
                         argv[0]);
            return false;
        }
    }
    // The two TLS options must come together: one without the other is refused.
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        std::fprintf(stderr, "--tls-cert and --tls-key go together\n");
        return false;
    }
    if (!ParseLoopback(bind, options.address) || port < 0 || port > 65535) {
        std::fprintf(stderr, "the stand-in binds only a loopback address and a valid port\n");
        return false;
    }
    options.port = static_cast<uint16_t>(port);
    return true;
}

}  // namespace sorrel::standin
