#include "support/TestServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// posix_spawnp takes the environment explicitly, so passing this lets started programs inherit the
// test's variables.
extern char** environ;

namespace sorrel::test {

namespace {

using Clock = std::chrono::steady_clock;

int Loopback(uint16_t port, sockaddr_in& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// The socket is closed at once, so this is only a check that the port was free at that moment, not
// a reservation.
bool PortBindable(uint16_t port) {
    sockaddr_in addr;
    int fd = Loopback(port, addr);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Keeps log excerpts in error messages short: a 10000-byte log gives its bytes 6000 to 9999. An
// empty path gives empty text.
std::string TailOf(const fs::path& log) {
    std::string text = log.empty() ? std::string() : ReadFile(log);
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// Stdin comes from /dev/null, and stdout is appended to the log (or /dev/null) with stderr
// duplicated onto it, so both streams land in one file in order. With ownGroup, setpgroup 0 makes
// the child the leader of a new group whose id is its own pid, which is what lets Stop signal
// -pid. posix_spawnp searches PATH for argv[0] and reports failure as an error number, which
// becomes the exception text.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& log, bool ownGroup) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = log.empty() ? "/dev/null" : log.string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Runs after the open, so fd 2 shares fd 1's open file and its append offset.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownGroup) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// A string in an nginx or lighttpd configuration: in double quotes, backslashes and quotes escaped.
std::string ConfQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Example: a"b\c becomes "a\"b\\c" with the outer quotes.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A port found free may be taken by another test before the server binds it: start again on new ports.
template <typename Start>
void StartWithRetry(Start start) {
    // Attempts 1 and 2 swallow a runtime_error and rerun start from the beginning, and attempt 3
    // rethrows. Other exception types pass through at once. start must be safe to rerun: each
    // server's lambda assigns a fresh ChildProcess to process_, and that move assignment stops the
    // process from a failed attempt.
    for (int attempt = 1;; ++attempt) {
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            if (attempt == 3) throw;
        }
    }
}

}  // namespace

// Creates the parent folders first and replaces any earlier content. A failed open or write shows
// in the stream state and throws.
void WriteFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A missing file leaves the stream unopened, so nothing is copied and the result is empty, not an
// exception. TailOf relies on this for logs that were never written.
std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each byte comes from PatternByte of its absolute offset, so a slice can be compared with any
// range of a file from WritePatternFile. Example: PatternSlice(5, 3) gives the bytes for offsets
// 5, 6 and 7.
std::string PatternSlice(uint64_t offset, size_t length) {
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i)
        s[i] = PatternByte(offset + i);
    return s;
}

// Writes in blocks of 1 MiB so large files never sit in memory whole. For 2.5 MiB the blocks are
// 1, 1 and 0.5 MiB, and size 0 leaves an empty file.
void WritePatternFile(const fs::path& file, uint64_t size) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    constexpr size_t kBlock = 1 << 20;
    for (uint64_t at = 0; at < size; at += kBlock) {
        std::string block = PatternSlice(at, static_cast<size_t>(std::min<uint64_t>(kBlock, size - at)));
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket is
// then closed, so another process can take the port before the caller binds it.
uint16_t FreePort() {
    sockaddr_in addr;
    int fd = Loopback(0, addr);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

uint16_t FreePortRange(int count) {
    // Below the range the system hands out to outgoing connections, so the many connections of tests
    // running alongside cannot take a port of the range between this check and the server's bind.
    int ephemeralLow = 32768;
    // Reads only the first number of the file, the low end of the outgoing range. If the file
    // cannot be read, the 32768 default stays.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    const int low = 10000;
    // Leaves room for the whole range below the outgoing ports. With count 10 and 32768, first
    // falls in 10000 to 32758, so the last port is at most 32767.
    const int high = ephemeralLow - count;
    std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 200; ++attempt) {
        // When no such window exists, the kernel's choice is used instead, even though it may lie
        // among the outgoing ports.
        const int first = high > low ? std::uniform_int_distribution<int>(low, high)(random) : FreePort();
        // Skips a start whose range would pass 65535.
        if (first > 65535 - count) continue;
        bool all = true;
        // Stops at the first port that cannot be bound, and the attempt then starts over at a new
        // random place.
        for (int i = 0; i < count && all; ++i)
            all = PortBindable(static_cast<uint16_t>(first + i));
        if (all) return static_cast<uint16_t>(first);
    }
    throw std::runtime_error("no free port range");
}

// Waits for the child even when a signal interrupts waitpid. The child stays in the caller's
// group, and a child ended by a signal gives -1.
int RunProgram(const std::vector<std::string>& argv, const fs::path& log) {
    pid_t pid = Spawn(argv, log, false);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child gets its own process group so Stop can signal the program together with everything it
// starts.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& log)
    : pid_(Spawn(argv, log, true)) {}

ChildProcess::~ChildProcess() {
    Stop();
}

// The moved-from object keeps -1, so its destructor stops nothing and each pid is stopped by one
// object only.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) {
    other.pid_ = -1;
}

// Stops the current child before taking over the other's pid; otherwise the old group would be
// left running untracked.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        Stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

// With WNOHANG, waitpid returns 0 while the child lives. Once it has exited, that call reaps it,
// and later calls return -1, so Stop's wait loop then ends at once.
bool ChildProcess::Running() {
    if (pid_ <= 0) return false;
    int status;
    return waitpid(pid_, &status, WNOHANG) == 0;
}

void ChildProcess::Stop() {
    if (pid_ <= 0) return;
    // The group is ours: the child was started as its leader, so its helpers (vsftpd's sessions,
    // nginx's workers) go with it.
    kill(-pid_, SIGTERM);
    // Polls every 2 ms for up to 5 seconds. On timeout it kills the group and waits without limit
    // so the child is always reaped.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(2000);
    }
    kill(-pid_, SIGKILL);  // helpers that outlived their leader
    // Marks the object empty so later Stop calls and the destructor do nothing.
    pid_ = -1;
}

// A new connection is tried every 5 ms. A child that has exited or a passed deadline throws a
// runtime_error with the log tail, which StartWithRetry treats as a failed start. A server that
// lost its port to another test usually exits, and that leads to a start on new ports.
void WaitForPort(uint16_t port, ChildProcess& child, const fs::path& log, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Readiness of another program has nothing to wait on but its port.
    for (;;) {
        sockaddr_in addr;
        int fd = Loopback(port, addr);
        bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (up) return;
        if (!child.Running()) throw std::runtime_error("server exited early:\n" + TailOf(log));
        if (Clock::now() > deadline) throw std::runtime_error("server did not listen:\n" + TailOf(log));
        usleep(5000);
    }
}

// Three openssl runs: a self-signed CA, a P-256 server key with a request for CN localhost, and
// that request signed by the CA with the extension file, whose subjectAltName is DNS:localhost.
// That name is why TlsUrl uses localhost. -nodes leaves the keys unencrypted so servers read them
// without a passphrase. All output is appended to one log, and the first failing step throws with
// its tail.
TestCa::TestCa(const fs::path& dir) {
    caCert = dir / "ca.pem";
    serverCert = dir / "server.pem";
    serverKey = dir / "server.key";
    fs::path caKey = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext",
             log = dir / "openssl.log";
    WriteFile(ext,
              "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n"
              "extendedKeyUsage=serverAuth\n");
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", caKey, "-out", caCert, "-days", "2", "-subj", "/CN=Test CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         serverKey, "-out", csr, "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-out",
         serverCert, "-days", "2", "-extfile", ext},
    };
    for (const auto& step : steps)
        if (RunProgram(step, log) != 0) throw std::runtime_error("openssl failed:\n" + TailOf(log));
}

// Dispositions are folded into headers as Content-Disposition lines, so both kinds reach the same
// /attach/ locations.
NginxServer::NginxServer(const TestCa* tls, std::map<std::string, std::string> dispositions,
                         std::map<std::string, std::vector<std::string>> headers, const std::string& extra) {
    for (auto& [name, value] : dispositions)
        headers[name].push_back("Content-Disposition: " + value);
    // The lambda may run up to three times with the same folder. Ports are chosen again and the
    // configuration is rewritten each time.
    StartWithRetry([&] {
        const fs::path d = dir_.path();
        fs::create_directories(d / "www");
        fs::create_directories(d / "tmp");
        port_ = FreePort();
        std::ostringstream conf;
        // daemon off keeps nginx in the foreground as the spawned pid, so ChildProcess can track
        // it and WaitForPort can see it exit.
        conf << "daemon off; master_process off; worker_processes 1; pid " << (d / "nginx.pid").string()
             << ";\n"
             << "error_log " << (d / "error.log").string() << " warn;\n";
        if (geteuid() == 0) conf << "user root;\n";
        // Every temporary path points into the test folder, so nginx writes nothing outside it.
        conf << "events { worker_connections 256; }\n"
             << "http { access_log off; sendfile on; default_type application/octet-stream;\n"
             << "client_body_temp_path " << (d / "tmp").string() << "; proxy_temp_path "
             << (d / "tmp").string() << "; fastcgi_temp_path " << (d / "tmp").string() << "; uwsgi_temp_path "
             << (d / "tmp").string() << "; scgi_temp_path " << (d / "tmp").string() << ";\n"
             << "server { listen 127.0.0.1:" << port_ << ";\n";
        if (tls) {
            tlsPort_ = FreePort();
            conf << "listen 127.0.0.1:" << tlsPort_ << " ssl; ssl_certificate " << tls->serverCert.string()
                 << "; ssl_certificate_key " << tls->serverKey.string() << ";\n";
        }
        const std::string www = (d / "www").string() + "/";
        // Locations: /files/ plain; /slow/ and /rate20/ throttled to 4m and 20m per second;
        // /chunked/ through a sub_filter whose pattern never matches, so the length is dropped and
        // the body is sent chunked; /moved/ a relative redirect; /hostmoved/ a redirect built from
        // the Host header; /tofile/ a redirect to a file: URL; /noranges/ without range support;
        // /needcookie/, /cookieonly/ and /cookieword/ answer 403 unless a cookie holds the
        // expected value. max_ranges 32 caps the ranges in one request.
        conf << "root " << www << "; max_ranges 32;\n"
             << "location /files/ { alias " << www << "; }\n"
             << "location /slow/ { alias " << www << "; limit_rate 4m; }\n"
             << "location /rate20/ { alias " << www << "; limit_rate 20m; }\n"
             << "location /chunked/ { alias " << www << "; sub_filter_types *; sub_filter 'never-there' 'x';"
             << " sub_filter_once off; }\n"
             << "location /moved/ { rewrite ^/moved/(.*)$ /files/$1 redirect; }\n"
             << "location ~ ^/hostmoved/(.*)$ { return 302 http://$http_host/files/$1; }\n"
             << "location /tofile/ { return 302 file:///etc/hostname; }\n"
             << "location /noranges/ { alias " << www << "; max_ranges 0; }\n"
             << "location ~ ^/needcookie/(.*)$ { if ($cookie_pass != \"yes\") { return 403; }"
             << " return 302 /files/$1; }\n"
             << "location ~ ^/cookieonly/(.*)$ { if ($cookie_pass != \"yes\") { return 403; } alias " << www
             << "$1; }\n"
             << "location ~ ^/cookieword/(.*)$ { if ($cookie_word != \"\xE4\xB8\xAD\xE6\x96\x87\") { return "
                "403; }"
             << " alias " << www << "$1; }\n";
        // Each header entry becomes an exact-match location /attach/NAME that serves www/NAME and
        // adds one header per line.
        for (const auto& [name, lines] : headers) {
            conf << "location = /attach/" << name << " { alias " << www << name << ";";
            for (const std::string& line : lines) {
                const size_t colon = line.find(':');
                // Splits at the first colon and drops one space after it: "Content-Disposition:
                // inline" becomes name Content-Disposition and value inline.
                conf << " add_header " << ConfQuoted(line.substr(0, colon)) << " "
                     << ConfQuoted(line.substr(colon + 1 + (line[colon + 1] == ' ' ? 1 : 0))) << ";";
            }
            conf << " }\n";
        }
        // extra lands inside the server block, before both the server and http blocks are closed.
        conf << extra << "\n} }\n";
        WriteFile(d / "nginx.conf", conf.str());
        const fs::path log = d / "stderr.log";
        // -e makes early startup errors go to the same error.log, and -p makes the folder the
        // prefix for relative paths.
        process_ = ChildProcess({"nginx", "-e", (d / "error.log").string(), "-c", (d / "nginx.conf").string(),
                                 "-p", d.string() + "/"},
                                log);
        // The error log is the one read on failure, since nginx reports there and not on stderr.
        WaitForPort(port_, process_, d / "error.log");
        if (tls) WaitForPort(tlsPort_, process_, d / "error.log");
    });
}

std::string NginxServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxServer::TlsUrl(const std::string& path) const {
    return "https://localhost:" + std::to_string(tlsPort_) + path;
}

LighttpdServer::LighttpdServer(std::map<std::string, std::string> dispositions,
                               std::map<std::string, std::vector<std::string>> headers) {
    for (auto& [name, value] : dispositions)
        headers[name].push_back("Content-Disposition: " + value);
    // Same retry shape as nginx: folders, script and configuration are rewritten on each attempt.
    StartWithRetry([&] {
        const fs::path d = dir_.path();
        fs::create_directories(d / "www");
        fs::create_directories(d / "cgi");
        port_ = FreePort();
        const std::string www = (d / "www").string() + "/";
        // The script streams the file named by the query, so the answer goes out chunked.
        WriteFile(d / "cgi" / "cat.sh",
                  "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nexec cat \"" + www +
                      "$QUERY_STRING\"\n");
        chmod((d / "cgi" / "cat.sh").c_str(), 0755);
        std::ostringstream conf;
        // url.rewrite-once sends /chunked/X to the script with X as its query, so it streams
        // www/X. One url.redirect rule serves both /moved/ and /hostmoved/ with an absolute URL
        // from the request's authority, where $2 is the path after the prefix. The else chain
        // means the first matching prefix decides the alias.
        conf << "server.bind = \"127.0.0.1\"\nserver.port = " << port_ << "\n"
             << "server.document-root = " << ConfQuoted(www) << "\n"
             << "server.errorlog = " << ConfQuoted((d / "error.log").string()) << "\n"
             << "server.pid-file = " << ConfQuoted((d / "lighttpd.pid").string()) << "\n"
             << "server.stream-response-body = 2\n"
             << "server.modules = (\"mod_alias\", \"mod_setenv\", \"mod_redirect\", \"mod_rewrite\", "
                "\"mod_cgi\")\n"
             << "mimetype.assign = (\"\" => \"application/octet-stream\")\n"
             << "url.rewrite-once = (\"^/chunked/(.*)$\" => \"/cgi/cat.sh?$1\")\n"
             << "url.redirect = (\"^/(host)?moved/(.*)$\" => \"http://${url.authority}/files/$2\")\n"
             << "url.redirect-code = 302\n"
             << "$HTTP[\"url\"] =~ \"^/cgi/\" { alias.url = (\"/cgi/\" => "
             << ConfQuoted((d / "cgi").string() + "/") << ") cgi.assign = (\".sh\" => \"/bin/sh\") }\n"
             << "else $HTTP[\"url\"] =~ \"^/noranges/\" { alias.url = (\"/noranges/\" => " << ConfQuoted(www)
             << ") server.range-requests = \"disable\" }\n"
             << "else $HTTP[\"url\"] =~ \"^/slow/\" { alias.url = (\"/slow/\" => " << ConfQuoted(www)
             << ") connection.kbytes-per-second = 4096 }\n"
             << "else $HTTP[\"url\"] =~ \"^/(files|attach)/\" { alias.url = (\"/files/\" => "
             << ConfQuoted(www) << ", \"/attach/\" => " << ConfQuoted(www) << ") }\n";
        // Each header entry gets an exact-URL condition adding its lines as response headers, with
        // the same colon split as for nginx.
        for (const auto& [name, lines] : headers) {
            conf << "$HTTP[\"url\"] == " << ConfQuoted("/attach/" + name)
                 << " { setenv.add-response-header = (";
            for (size_t i = 0; i < lines.size(); ++i) {
                const size_t colon = lines[i].find(':');
                conf << (i ? ", " : "") << ConfQuoted(lines[i].substr(0, colon)) << " => "
                     << ConfQuoted(lines[i].substr(colon + 1 + (lines[i][colon + 1] == ' ' ? 1 : 0)));
            }
            conf << ") }\n";
        }
        WriteFile(d / "lighttpd.conf", conf.str());
        const fs::path log = d / "stderr.log";
        // -D keeps lighttpd in the foreground as the tracked pid.
        process_ = ChildProcess({"lighttpd", "-D", "-f", (d / "lighttpd.conf").string()}, log);
        WaitForPort(port_, process_, log);
    });
}

std::string LighttpdServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

VsftpdServer::VsftpdServer(const std::string& extra) {
    StartWithRetry([&] {
        const fs::path d = dir_.path();
        fs::create_directories(root());
        chmod(root().c_str(), 0755);
        port_ = FreePort();
        // The passive data ports form a known contiguous range below the outgoing ports, checked
        // bindable just before the start.
        pasvMin_ = FreePortRange(pasvCount());
        std::ostringstream conf;
        // Anonymous, read-only, IPv4 on loopback only. The sandbox and isolation options are
        // turned off.
        conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_
             << "\nbackground=NO\nanonymous_enable=YES\nno_anon_password=YES\nanon_root=" << root().string()
             << "\nlocal_enable=NO\nwrite_enable=NO\npasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port="
             << pasvMin_ << "\npasv_max_port=" << pasvMin_ + pasvCount() - 1
             << "\nsecure_chroot_dir=" << (d / "empty").string()
             << "\nseccomp_sandbox=NO\nisolate_network=NO\n"
             << "isolate=NO\nxferlog_enable=NO\nvsftpd_log_file=" << (d / "vsftpd.log").string()
             << "\nuse_localtime=NO\nconnect_from_port_20=NO\nutf8_filesystem=YES\n";
        // Without root it cannot change users or chroot; it then serves as the user who started it.
        if (geteuid() != 0) conf << "run_as_launching_user=YES\n";
        conf << extra;
        WriteFile(d / "vsftpd.conf", conf.str());
        // The folder named by secure_chroot_dir is created before the server starts.
        fs::create_directories(d / "empty");
        chmod((d / "empty").c_str(), 0755);
        const fs::path log = d / "stderr.log";
        process_ = ChildProcess({"vsftpd", (d / "vsftpd.conf").string()}, log);
        WaitForPort(port_, process_, log);
    });
}

// As root, the session sees anon_root as /, so a file is asked for as "/a.bin". Otherwise it sees
// the real file system and needs the full path under root().
std::string VsftpdServer::Path(const std::string& name) const {
    return geteuid() == 0 ? "/" + name : (root() / name).string();
}

namespace {

// A non-empty SORREL_PROFTPD_ROOT variable wins over the build-time value of the same name.
fs::path ProftpdFolder() {
    const char* set = std::getenv("SORREL_PROFTPD_ROOT");
    return set && *set ? fs::path(set) : fs::path(SORREL_PROFTPD_ROOT);
}

}  // namespace

// Empty text means the server can start; otherwise it gives a reason a test can print when it
// skips.
std::string ProftpdServer::Unavailable() {
    const fs::path binary = ProftpdFolder() / "usr/sbin/proftpd";
    if (!fs::exists(binary))
        return "proftpd is not unpacked at " + binary.string() + " (scripts/install-deps.sh does it)";
    if (geteuid() != 0) return "proftpd's anonymous folder needs root";
    return {};
}

ProftpdServer::ProftpdServer() {
    const std::string why = Unavailable();
    // Callers that did not check Unavailable fail here with the same reason.
    if (!why.empty()) throw std::runtime_error(why);
    const fs::path folder = ProftpdFolder();
    StartWithRetry([&] {
        const fs::path d = dir_.path();
        fs::create_directories(root());
        chmod(d.c_str(), 0755);  // the sessions run as nobody
        chmod(root().c_str(), 0755);
        port_ = FreePort();
        pasvMin_ = FreePortRange(pasvCount());
        std::ostringstream conf;
        conf << "ServerType standalone\nDefaultAddress 127.0.0.1\nSocketBindTight on\nPort " << port_
             << "\nUseIPv6 off\nPassivePorts " << pasvMin_ << " " << pasvMin_ + pasvCount() - 1
             << "\nRequireValidShell off\nUseReverseDNS off\nWtmpLog off\nUseFtpUsers off\nDelayTable none"
             << "\nTransferLog none\nPidFile " << (d / "proftpd.pid").string() << "\nScoreboardFile "
             << (d / "proftpd.scoreboard").string() << "\nSystemLog " << (d / "proftpd.log").string()
             << "\nModulePath " << (folder / "usr/lib/proftpd").string()
             << "\nAuthOrder mod_auth_unix.c\nUser nobody\nGroup nogroup\n"
             << "<Anonymous " << root().string() << ">\n  User nobody\n  Group nogroup\n"
             << "  UserAlias anonymous nobody\n  <Limit WRITE>\n    DenyAll\n  </Limit>\n</Anonymous>\n";
        WriteFile(d / "proftpd.conf", conf.str());
        const fs::path log = d / "stderr.log";
        // env sets the library path only for proftpd, so its libraries come from the unpacked
        // folder while the test's own environment stays as it is.
        const std::string libraries = "LD_LIBRARY_PATH=" + (folder / "usr/lib/x86_64-linux-gnu").string();
        // -n keeps proftpd in the foreground as the tracked pid, and -c names the configuration
        // written above.
        process_ = ChildProcess({"env", libraries, (folder / "usr/sbin/proftpd").string(), "-n", "-q", "-c",
                                 (d / "proftpd.conf").string()},
                                log);
        WaitForPort(port_, process_, log);
    });
}

std::unique_ptr<FtpServer> StartFtpServer(const std::string& name) {
    // Any name other than proftpd starts vsftpd.
    if (name == "proftpd") return std::make_unique<ProftpdServer>();
    return std::make_unique<VsftpdServer>();
}

std::string FtpServerUnavailable(const std::string& name) {
    // Only proftpd has preconditions; every other name gives empty text.
    return name == "proftpd" ? ProftpdServer::Unavailable() : std::string();
}

SocksServer::SocksServer(const std::string& user, const std::string& password) {
    StartWithRetry([&] {
        port_ = FreePort();
        std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
        // An empty user starts the proxy without authentication; otherwise user and password are
        // both passed.
        if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
        const fs::path log = dir_ / "microsocks.log";
        process_ = ChildProcess(argv, log);
        WaitForPort(port_, process_, log);
    });
}

HttpProxyServer::HttpProxyServer(const std::string& user, const std::string& password,
                                 std::vector<uint16_t> connectPorts) {
    StartWithRetry([&] {
        const fs::path d = dir_.path();
        // The folder is opened to everyone because tinyproxy writes here after switching to
        // nobody.
        chmod(d.c_str(), 0777);  // tinyproxy drops to nobody and writes its log here
        port_ = FreePort();
        std::ostringstream conf;
        conf << "User nobody\nGroup nogroup\nPort " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
             << "Timeout 30\nLogFile \"" << (d / "tinyproxy.log").string() << "\"\nLogLevel Info\nPidFile \""
             << (d / "tinyproxy.pid").string() << "\"\nDisableViaHeader Yes\nMaxClients 20\n";
        // Each port becomes a ConnectPort line, so CONNECT is allowed only to the listed ports.
        for (uint16_t p : connectPorts)
            conf << "ConnectPort " << p << "\n";
        if (!user.empty()) conf << "BasicAuth " << user << " " << password << "\n";
        WriteFile(d / "tinyproxy.conf", conf.str());
        // The log is created beforehand and made world-writable, so the nobody user can append to
        // it.
        WriteFile(d / "tinyproxy.log", "");
        chmod((d / "tinyproxy.log").c_str(), 0666);
        const fs::path log = d / "stderr.log";
        process_ = ChildProcess({"tinyproxy", "-d", "-c", (d / "tinyproxy.conf").string()}, log);
        WaitForPort(port_, process_, log);
    });
}

std::string HttpProxyServer::Log() const {
    return ReadFile(dir_ / "tinyproxy.log");
}

DnsServer::DnsServer(const std::map<std::string, std::string>& names,
                     const std::vector<std::string>& missing) {
    StartWithRetry([&] {
        port_ = FreePort();
        // Reads no configuration file, no upstream resolvers and no hosts file, so only the names
        // given here are known. Logging goes to stderr, so it ends up in the log file.
        std::vector<std::string> argv = {"dnsmasq",
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--no-poll",
                                         "--bind-interfaces",
                                         "--listen-address=127.0.0.1",
                                         "--port=" + std::to_string(port_),
                                         "--pid-file=",
                                         "--log-facility=-"};
        for (const auto& [host, ip] : names)
            argv.push_back("--host-record=" + host + "," + ip);
        // Names in missing get an address rule with no address, so they are handled here and never
        // resolved.
        for (const std::string& host : missing)
            argv.push_back("--address=/" + host + "/");
        const fs::path log = dir_ / "dnsmasq.log";
        process_ = ChildProcess(argv, log);
        // The readiness check uses TCP on the same port number, where dnsmasq also listens. If
        // that UDP port is taken, dnsmasq exits and the start is retried on a new port.
        WaitForPort(port_, process_, log);
    });
}

// Binds a UDP socket to a port the kernel chooses and never reads it, so queries sent there get no
// answer and callers see timeouts.
SilentDnsServer::SilentDnsServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot bind a UDP port on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
}

SilentDnsServer::~SilentDnsServer() {
    if (fd_ >= 0) close(fd_);
}

// A single thread accepts and serves connections one after another, so the script runs for one
// client at a time. connections_ counts accepted connections.
ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
    sockaddr_in addr;
    listener_ = Loopback(0, addr);
    socklen_t len = sizeof addr;
    int on = 1;
    // SO_REUSEADDR lets the port be bound again even while old connections on it are still
    // closing.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("scripted server cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        for (;;) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // EINTR and ECONNABORTED are retried. Any other error, or one after stop_ is set,
                // ends the thread.
                if (stop_ || (errno != EINTR && errno != ECONNABORTED)) return;
                continue;
            }
            ++connections_;
            script_(fd);
            close(fd);
        }
    });
}

ScriptedServer::~ScriptedServer() {
    // stop_ is set before shutdown, so the accept that shutdown wakes sees it and the thread
    // returns. join comes before close so the thread never uses a closed descriptor. A script
    // still blocked on its client delays the join.
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
}

std::string ScriptedServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Reads a byte at a time so nothing past the blank line is taken; any body stays in the socket for
// the script. End of stream or an error gives empty text, even after a partial head.
std::string ScriptedServer::ReadHead(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (recv(fd, &c, 1, 0) != 1) return {};
        head += c;
    }
    return head;
}

// Returns the line without its CRLF. End of stream also gives empty text, the same as a blank
// line.
std::string ScriptedServer::ReadLine(int fd) {
    std::string line;
    char c;
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
        if (recv(fd, &c, 1, 0) != 1) return {};
        line += c;
    }
    line.resize(line.size() - 2);
    return line;
}

bool ScriptedServer::SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. An error or
        // zero bytes sent makes the result false.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace sorrel::test
