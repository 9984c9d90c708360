/*
 * Turns each port-mapping action into one HTTP POST carrying a SOAP envelope, and parses the
 * answers of the two query actions. Each action function builds its arguments with MakeElement and
 * hands them to SendSoapAction. SendSoapAction copies the control URL and service type from the
 * device record, splits the URL, builds the request and runs one HttpExchange. The answer is kept
 * only on success; the queries then pull single elements out of it, with ports as numbers and
 * texts unescaped.
 */
#include "upnp/SoapActions.h"

#include <cstdlib>

#include "upnp/HttpExchange.h"
#include "upnp/UpnpText.h"

namespace sorrel::upnp {
namespace {

std::string number(uint32_t value) {
    // The callers pass 16-bit ports, which the int cast keeps unchanged.
    return FormatString("%d", static_cast<int>(value));
}

// A port value read back: the leading decimal number, 0 when there is none, kept to 16 bits.
uint16_t portValue(std::string_view name, std::string_view answer) {
    const std::string text = GetElementText(name, answer);
    // atoi stops at the first non-digit, and the cast wraps larger values, so 70000 reads back as
    // 4464.
    return static_cast<uint16_t>(std::atoi(text.c_str()));
}

std::string textValue(std::string_view name, std::string_view answer) {
    return XmlUnescape(GetElementText(name, answer));
}

}  // namespace

std::string MakeElement(std::string_view name, std::string_view value) {
    std::string out;
    // The reserve counts the name twice plus five bytes for the brackets and slash; a longer
    // escaped value just grows the string. Example: NewProtocol and TCP give
    // <NewProtocol>TCP</NewProtocol>.
    out.reserve(name.size() * 2 + value.size() + 5);
    out.append("<").append(name).append(">").append(XmlEscape(value)).append("</").append(name).append(">");
    return out;
}

std::string BuildSoapRequest(std::string_view action, std::string_view arguments,
                             std::string_view serviceType, std::string_view path,
                             std::string_view authority) {
    // The body is built first because Content-Length must carry its exact byte count.
    std::string body;
    body.append(
            "<?xml version=\"1.0\"?><s:Envelope\r\n    "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\r\n    ")
        .append("s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n  <s:Body>\r\n    <u:")
        .append(action)
        .append(" xmlns:u=\"")
        .append(serviceType)
        .append("\">\r\n")
        .append(arguments)
        .append("    </u:")
        .append(action)
        .append(">\r\n  </s:Body>\r\n</s:Envelope>\r\n\r\n");
    std::string request;
    // The extra 256 bytes are room for the head; a longer path, host or service type only makes
    // the string grow.
    request.reserve(body.size() + 256);
    // The SOAPAction header joins service type and action with '#'. Connection: close asks the
    // gateway to end the connection after its answer.
    request.append("POST ")
        .append(path)
        .append(" HTTP/1.1\r\nHOST: ")
        .append(authority)
        .append("\r\nContent-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"")
        .append(serviceType)
        .append("#")
        .append(action)
        .append("\"\r\nConnection: close\r\n\r\n")
        .append(body);
    return request;
}

int32_t SendSoapAction(CUpnpNat& nat, std::string_view action, std::string_view arguments,
                       std::string& answer, const TWaitControl& wait) {
    // Cleared first so a caller never sees an earlier answer after a failure.
    answer.clear();
    const std::string controlUrl = nat.ControlURL();
    // The URL is copied out of the device record. An empty one means no gateway is known, so
    // nothing is sent and 1 comes back.
    if (controlUrl.empty()) return UPNP_S_NOTHING_SENT;
    std::string path, authority;
    uint16_t port = 0;
    // SplitUrl returns the host and fills path, authority and port; an empty host also sends
    // nothing.
    const std::string host = SplitUrl(controlUrl, path, authority, port);
    if (host.empty()) return UPNP_S_NOTHING_SENT;
    const std::string request = BuildSoapRequest(action, arguments, nat.ServiceType(), path, authority);
    std::string received;
    const int32_t r = HttpExchange(nat, host, port, request, received, wait);
    if (r != 0) return r;
    answer = std::move(received);
    return 0;
}

int32_t AddPortMapping(CUpnpNat& nat, const std::string& internalClient, const std::string& remoteHost,
                       uint16_t externalPort, const std::string& protocol, uint16_t internalPort,
                       const std::string& description, const TWaitControl& wait) {
    // Arguments go in the service's order. The mapping is sent enabled with lease duration 0, and
    // the answer body is not read.
    const std::string arguments =
        MakeElement("NewRemoteHost", remoteHost) + MakeElement("NewExternalPort", number(externalPort)) +
        MakeElement("NewProtocol", protocol) + MakeElement("NewInternalPort", number(internalPort)) +
        MakeElement("NewInternalClient", internalClient) + MakeElement("NewEnabled", "1") +
        MakeElement("NewPortMappingDescription", description) + MakeElement("NewLeaseDuration", "0");
    std::string answer;
    return SendSoapAction(nat, "AddPortMapping", arguments, answer, wait);
}

int32_t DeletePortMapping(CUpnpNat& nat, const std::string& remoteHost, uint16_t externalPort,
                          const std::string& protocol, const TWaitControl& wait) {
    const std::string arguments = MakeElement("NewRemoteHost", remoteHost) +
                                  MakeElement("NewExternalPort", number(externalPort)) +
                                  MakeElement("NewProtocol", protocol);
    std::string answer;
    return SendSoapAction(nat, "DeletePortMapping", arguments, answer, wait);
}

int32_t GetSpecificPortMappingEntry(CUpnpNat& nat, uint16_t externalPort, const std::string& protocol,
                                    std::string* internalClient, uint16_t* internalPort,
                                    const TWaitControl& wait) {
    // The query always sends an empty remote host, whatever host the add used.
    const std::string arguments = MakeElement("NewRemoteHost", "") +
                                  MakeElement("NewExternalPort", number(externalPort)) +
                                  MakeElement("NewProtocol", protocol);
    std::string answer;
    const int32_t r = SendSoapAction(nat, "GetSpecificPortMappingEntry", arguments, answer, wait);
    if (r != 0) return r;
    if (internalPort != nullptr) *internalPort = portValue("NewInternalPort", answer);
    if (internalClient != nullptr) *internalClient = textValue("NewInternalClient", answer);
    return 0;
}

int32_t GetGenericPortMappingEntry(CUpnpNat& nat, int32_t index, UPNP_MAPPING_ENTRY& entry,
                                   const TWaitControl& wait) {
    std::string answer;
    const int32_t r =
        SendSoapAction(nat, "GetGenericPortMappingEntry",
                       MakeElement("NewPortMappingIndex", FormatString("%d", index)), answer, wait);
    if (r != 0) return r;
    // Retry, Callback and UserData are not touched, so the caller's entry keeps its own values
    // there.
    entry.RemoteHost = textValue("NewRemoteHost", answer);
    entry.ExternalPort = portValue("NewExternalPort", answer);
    entry.Protocol = textValue("NewProtocol", answer);
    entry.InternalPort = portValue("NewInternalPort", answer);
    entry.InternalClient = textValue("NewInternalClient", answer);
    entry.Description = textValue("NewPortMappingDescription", answer);
    return 0;
}

}  // namespace sorrel::upnp
