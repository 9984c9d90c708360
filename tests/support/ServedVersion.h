// The validator a server gives a file now (its strong tag, else its date), as If-Range would name it:
// tests that replace a file on a server wait until the server names the new version.
#pragma once

#include <string>

#include "common/HTTPClient.h"

namespace sorrel::test {

inline std::string ServedVersion(const std::string& url) {
    THTTPClient head;
    head.Head(url);
    return IfRangeValidator(head.Response);
}

}  // namespace sorrel::test
