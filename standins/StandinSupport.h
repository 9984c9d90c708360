// What both stand-ins share: a loopback-only listening address, a SIGTERM/SIGINT flag that wakes a poll
// loop, and a request log that tests read line by line.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace sorrel::standin {

// Parses a dotted IPv4 address inside 127.0.0.0/8; false for anything else.
bool ParseLoopback(const std::string& text, in_addr& address);

// The command line both stand-ins take: [--bind 127.x.x.x] [--port N] [--config FILE] [--log FILE],
// and for the web stand-in [--tls-cert FILE --tls-key FILE] to answer https instead of http.
struct TStandinOptions {
    in_addr address{};
    uint16_t port = 0;
    std::string config;
    std::string logFile;
    std::string tlsCert;
    std::string tlsKey;
};

// Fills the options (port defaulting to defaultPort); prints the reason and returns false for a bad
// command line or an address outside loopback.
bool ParseStandinOptions(int argc, char** argv, uint16_t defaultPort, TStandinOptions& options);

// Installs handlers for SIGTERM and SIGINT and returns a descriptor that becomes readable once one of
// them arrives; poll it beside the sockets.
int InstallStopSignals();

// One line per event, flushed at once, so a test can read what happened while the stand-in still runs.
class TRequestLog {
public:
    // An empty name writes to stderr.
    explicit TRequestLog(const std::string& fileName);
    ~TRequestLog();
    TRequestLog(const TRequestLog&) = delete;
    TRequestLog& operator=(const TRequestLog&) = delete;

    void Line(std::string_view text);

private:
    std::mutex lock_;
    FILE* file_ = nullptr;
    bool owned_ = false;
};

// Tab and line breaks would split a log line: they are written as \t, \r and \n.
std::string EscapeLogField(std::string_view text);

// Tells the starting test where the stand-in listens: "listening 127.0.0.1:PORT" on stdout.
void AnnounceListening(const in_addr& address, uint16_t port);

}  // namespace sorrel::standin
