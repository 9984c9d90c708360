// Real servers for network tests, started on 127.0.0.1 with temporary configs and stopped by their process
// ids when the guard object goes away (also when the test fails). Each start throws std::runtime_error with
// the server's log when the server does not come up.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnv.h"

namespace sorrel::test {

namespace fs = std::filesystem;

void WriteFile(const fs::path& file, const std::string& bytes);
std::string ReadFile(const fs::path& file);
// A file of the given size whose bytes follow PatternByte, so any slice of it can be checked.
void WritePatternFile(const fs::path& file, uint64_t size);
inline char PatternByte(uint64_t offset) {
    return static_cast<char>((offset * 7 + offset / 251) & 0xFF);
}
std::string PatternSlice(uint64_t offset, size_t length);

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and released).
uint16_t FreePort();
// The first of `count` consecutive ports that were all free a moment ago, below the ports outgoing
// connections are given.
uint16_t FreePortRange(int count);

// Runs a program to its end; returns its exit status, throws when it cannot be started.
int RunProgram(const std::vector<std::string>& argv, const fs::path& log = {});

// A started program, in a process group of its own, stopped by SIGTERM (then SIGKILL) to that group.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, const fs::path& log);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    pid_t pid() const { return pid_; }
    bool Running();
    void Stop();

private:
    pid_t pid_ = -1;
};

// Waits until 127.0.0.1:port accepts connections; throws with the log's text when the child died or
// the time ran out.
void WaitForPort(uint16_t port, ChildProcess& child, const fs::path& log, int timeoutMs = 10000);

// A test certificate authority and a server certificate for the name "localhost" only, made by openssl.
struct TestCa {
    explicit TestCa(const fs::path& dir);
    fs::path caCert, serverCert, serverKey;
};

// nginx serving `www()` on http and, when given a certificate, on https.
//   /files/...     the folder `www()`; /slow/... the same at 4 MB/s, /rate20/... at 20 MB/s
//   /attach/NAME   the file NAME with its `Content-Disposition` and the header lines ("Name: value")
//                  `headers` gives it
//   /chunked/NAME  the file NAME sent chunked (no Content-Length)
//   /moved/NAME    302 to /files/NAME
//   /hostmoved/NAME  302 to /files/NAME on the host and port the request's Host header names
//   /tofile/NAME   302 to a file:// address
//   /noranges/NAME the file NAME, every Range header ignored
//   /needcookie/NAME  403 without the cookie pass=yes, else 302 to /files/NAME
//   /cookieonly/NAME  the file NAME to a request with the cookie pass=yes, 403 to any other
//   /cookieword/NAME  the file NAME to a request with the cookie word=中文 (UTF-8 bytes), 403 to any other
// `extra`: lines added to the server block as given (a test's own locations).
class NginxServer {
public:
    explicit NginxServer(const TestCa* tls = nullptr, std::map<std::string, std::string> dispositions = {},
                         std::map<std::string, std::vector<std::string>> headers = {},
                         const std::string& extra = {});
    fs::path www() const { return dir_ / "www"; }
    uint16_t port() const { return port_; }
    uint16_t tlsPort() const { return tlsPort_; }
    std::string Url(const std::string& path) const;
    std::string TlsUrl(const std::string& path) const;

private:
    TempFolder dir_;
    uint16_t port_ = 0, tlsPort_ = 0;
    ChildProcess process_;
};

// lighttpd serving `www()` on http, with the same locations as NginxServer (/slow/ too, 4 MB/s a connection)
// but for /moved/, which here is
// /hostmoved/ too. /chunked/ answers come from a CGI script, streamed. `headers` adds answer header lines
// ("Name: value", written as given) to /attach/NAME.
class LighttpdServer {
public:
    explicit LighttpdServer(std::map<std::string, std::string> dispositions = {},
                            std::map<std::string, std::vector<std::string>> headers = {});
    fs::path www() const { return dir_ / "www"; }
    uint16_t port() const { return port_; }
    std::string Url(const std::string& path) const;

private:
    TempFolder dir_;
    uint16_t port_ = 0;
    ChildProcess process_;
};

// An FTP server with anonymous read-only access to `root()`, passive mode on 127.0.0.1 and UTF-8 names.
class FtpServer {
public:
    virtual ~FtpServer() = default;
    fs::path root() const { return dir_ / "ftproot"; }
    // The FTP path of a file in root().
    virtual std::string Path(const std::string& name) const = 0;
    uint16_t port() const { return port_; }
    uint16_t pasvMin() const { return pasvMin_; }
    int pasvCount() const { return 4; }

protected:
    TempFolder dir_;
    uint16_t port_ = 0, pasvMin_ = 0;
    ChildProcess process_;
};

// vsftpd. `extra`: configuration lines added as given (they override the ones before them).
class VsftpdServer : public FtpServer {
public:
    explicit VsftpdServer(const std::string& extra = {});
    // Its log: with "log_ftp_protocol=YES" in `extra`, a line per command and reply.
    fs::path log() const { return dir_.path() / "vsftpd.log"; }
    // "/name" when the server runs as root and chroots there, else the full path (without root it
    // serves the whole file system as the user who started it).
    std::string Path(const std::string& name) const override;
};

// proftpd, from the copy that scripts/fetch-proftpd.sh unpacks (its package conflicts with vsftpd's).
// It refuses REST while the transfer type is ASCII. Needs root for its anonymous chroot.
class ProftpdServer : public FtpServer {
public:
    ProftpdServer();
    std::string Path(const std::string& name) const override { return "/" + name; }
    // Empty when the server can run here, else why not (for a test's skip message).
    static std::string Unavailable();
};

// The FTP servers the tests run against, by name: "vsftpd", "proftpd".
std::unique_ptr<FtpServer> StartFtpServer(const std::string& name);
// Empty when that server can run here, else why not.
std::string FtpServerUnavailable(const std::string& name);

// microsocks, a SOCKS5 proxy, optionally with user name and password.
class SocksServer {
public:
    explicit SocksServer(const std::string& user = {}, const std::string& password = {});
    uint16_t port() const { return port_; }

private:
    TempFolder dir_;
    uint16_t port_ = 0;
    ChildProcess process_;
};

// tinyproxy, an HTTP proxy, optionally with Basic authentication; CONNECT allowed to the given ports.
class HttpProxyServer {
public:
    HttpProxyServer(const std::string& user, const std::string& password, std::vector<uint16_t> connectPorts);
    uint16_t port() const { return port_; }
    std::string Log() const;

private:
    TempFolder dir_;
    uint16_t port_ = 0;
    ChildProcess process_;
};

// dnsmasq as a name server on 127.0.0.1: each of `names` (host name to dotted IPv4) answered, each of
// `missing` answered "no such name", nothing forwarded anywhere. Servers() is the list for
// SetNameServers and the NameServers setting.
class DnsServer {
public:
    explicit DnsServer(const std::map<std::string, std::string>& names,
                       const std::vector<std::string>& missing = {});
    uint16_t port() const { return port_; }
    std::string Servers() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    TempFolder dir_;
    uint16_t port_ = 0;
    ChildProcess process_;
};

// A name server that never answers: a UDP port on 127.0.0.1, bound and never read.
class SilentDnsServer {
public:
    SilentDnsServer();
    ~SilentDnsServer();
    SilentDnsServer(const SilentDnsServer&) = delete;
    SilentDnsServer& operator=(const SilentDnsServer&) = delete;
    uint16_t port() const { return port_; }
    std::string Servers() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A TCP server of our own that answers each connection with a script, for what real servers rarely send.
// Connections are served one after the other on one thread.
class ScriptedServer {
public:
    using Script = std::function<void(int fd)>;
    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    uint16_t port() const { return port_; }
    std::string Url(const std::string& path) const;
    int connections() const { return connections_; }

    // Helpers for scripts.
    static std::string ReadHead(int fd);  // up to and including the empty line; empty on close
    static std::string ReadLine(int fd);  // without its CR LF; empty on close
    static bool SendAll(int fd, const std::string& bytes);

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    Script script_;
    std::thread thread_;
};

}  // namespace sorrel::test
