// The four port-mapping actions of the gateway's WANIPConnection / WANPPPConnection service, each sent as
// one SOAP request over one HttpExchange. Values put into the body are XML-escaped; values read back are
// unescaped.
//
// Failure contract: each returns the code of SendSoapAction: 0 on a 2xx answer, 1 when nothing was sent
// (no control URL, or no host in it), else the code of HttpExchange. Outputs are filled only on 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "upnp/UpnpNat.h"

namespace sorrel::upnp {

// "<name>" + escaped value + "</name>".
std::string MakeElement(std::string_view name, std::string_view value);

// The whole HTTP request for an action (head and SOAP body), built in a string of its own whatever the
// length of the values.
std::string BuildSoapRequest(std::string_view action, std::string_view arguments,
                             std::string_view serviceType, std::string_view path, std::string_view authority);

int32_t SendSoapAction(CUpnpNat& nat, std::string_view action, std::string_view arguments,
                       std::string& answer, const TWaitControl& wait);

int32_t AddPortMapping(CUpnpNat& nat, const std::string& internalClient, const std::string& remoteHost,
                       uint16_t externalPort, const std::string& protocol, uint16_t internalPort,
                       const std::string& description, const TWaitControl& wait);

int32_t DeletePortMapping(CUpnpNat& nat, const std::string& remoteHost, uint16_t externalPort,
                          const std::string& protocol, const TWaitControl& wait);

// Either output may be null.
int32_t GetSpecificPortMappingEntry(CUpnpNat& nat, uint16_t externalPort, const std::string& protocol,
                                    std::string* internalClient, uint16_t* internalPort,
                                    const TWaitControl& wait);

// Fills the entry's remote host, external port, protocol, internal port, internal client and description.
int32_t GetGenericPortMappingEntry(CUpnpNat& nat, int32_t index, UPNP_MAPPING_ENTRY& entry,
                                   const TWaitControl& wait);

}  // namespace sorrel::upnp
