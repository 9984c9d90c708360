/*
 * Rewrites the min/avg/max summary line of ping output into the Minimum/Maximum/Average form, one
 * line at a time, and copies every other line byte for byte.
 */
#include "PingOutput.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace lumbry {
namespace {

// "rtt min/avg/max/mdev = 0.031/0.045/0.060/0.010 ms" (also "round-trip" of other pings).
bool rewriteLine(std::string_view line, std::string& out) {
    size_t names = line.find("min/avg/max");
    size_t equals = line.find('=');
    // The values must follow the names: a line whose only '=' comes before "min/avg/max" is left
    // as it is.
    if (names == std::string_view::npos || equals == std::string_view::npos || equals < names) return false;
    std::string values(line.substr(equals + 1));
    double v[3];
    const char* p = values.c_str();
    // Reads min, avg and max in that order, each optionally followed by '/', and ignores mdev.
    // strtod skips the blank after '='. Example: "= 0.031/0.045/2.6/0.1" gives Minimum = 0ms,
    // Maximum = 3ms, Average = 0ms.
    for (double& d : v) {
        char* end = nullptr;
        d = std::strtod(p, &end);
        if (end == p || !std::isfinite(d) || d < 0) return false;
        p = end;
        if (*p == '/') ++p;
    }
    auto ms = [](double d) { return std::to_string(std::lround(d)) + "ms"; };
    out = "    Minimum = " + ms(v[0]) + ", Maximum = " + ms(v[2]) + ", Average = " + ms(v[1]);
    return true;
}

}  // namespace

std::string RewritePingSummary(std::string_view output) {
    std::string result;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        size_t next = end == std::string_view::npos ? output.size() : end + 1;
        std::string_view line = output.substr(start, next - start);
        std::string_view body = line;
        // The line ending is stripped before matching and appended again after the rewritten text,
        // so LF and CRLF endings survive unchanged.
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
            body.remove_suffix(1);
        std::string rewritten;
        if (rewriteLine(body, rewritten)) {
            result += rewritten;
            result += line.substr(body.size());
        } else {
            result += line;
        }
        start = next;
    }
    return result;
}

}  // namespace lumbry
