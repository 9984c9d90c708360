// A scripted UPnP control point peer on 127.0.0.1 for what real gateways rarely send: each connection's
// request (head and body by its Content-Length) is recorded and handed to the handler, whose text is sent
// back as the whole answer before the connection is closed. A handler may also use the socket itself
// (answer slowly, or wait silently for the client to give up) and return an empty text.
#pragma once

#include <sys/socket.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/TestServers.h"
#include "upnp/HttpExchange.h"

namespace sorrel::test {

struct SoapRequest {
    std::string head, body, action;
    std::string Arg(const std::string& name) const { return upnp::GetElementText(name, body); }
};

class ScriptedGateway {
public:
    using Handler = std::function<std::string(const SoapRequest&, int fd)>;

    explicit ScriptedGateway(Handler handler)
        : handler_(std::move(handler)), server_([this](int fd) { Serve(fd); }) {}

    std::string ControlUrl() const { return server_.Url("/ctl/IPConn"); }
    uint16_t port() const { return server_.port(); }
    std::vector<SoapRequest> Requests() const {
        std::lock_guard lock(lock_);
        return requests_;
    }
    std::vector<SoapRequest> Requests(const std::string& action) const {
        std::vector<SoapRequest> out;
        for (auto& r : Requests())
            if (r.action == action) out.push_back(r);
        return out;
    }

    static std::string Answer(const std::string& status, const std::string& body) {
        return "HTTP/1.1 " + status +
               "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    }
    static std::string Ok(const std::string& action, const std::string& values = {}) {
        return Answer("200 OK", "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:" + action + "Response>" +
                                    values + "</u:" + action + "Response></s:Body></s:Envelope>");
    }
    static std::string Fault(int code) {
        return Answer("500 Internal Server Error",
                      "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>" + std::to_string(code) +
                          "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
    }
    // Blocks until the client closes the connection.
    static void WaitForClose(int fd) {
        char c;
        while (recv(fd, &c, 1, 0) > 0) {
        }
    }

private:
    void Serve(int fd) {
        SoapRequest request;
        request.head = ScriptedServer::ReadHead(fd);
        if (request.head.empty()) return;
        const size_t length = request.head.find("Content-Length: ");
        size_t bodyLength =
            length == std::string::npos ? 0 : std::strtoul(request.head.c_str() + length + 16, nullptr, 10);
        request.body.resize(bodyLength);
        size_t got = 0;
        while (got < bodyLength) {
            const ssize_t n = recv(fd, request.body.data() + got, bodyLength - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        request.body.resize(got);
        const size_t hash = request.head.find('#');
        const size_t quote = request.head.find('"', hash == std::string::npos ? 0 : hash);
        if (hash != std::string::npos && quote != std::string::npos)
            request.action = request.head.substr(hash + 1, quote - hash - 1);
        {
            std::lock_guard lock(lock_);
            requests_.push_back(request);
        }
        const std::string answer = handler_(request, fd);
        if (!answer.empty()) ScriptedServer::SendAll(fd, answer);
    }

    Handler handler_;
    mutable std::mutex lock_;
    std::vector<SoapRequest> requests_;
    ScriptedServer server_;  // last: its thread uses the members above
};

}  // namespace sorrel::test
