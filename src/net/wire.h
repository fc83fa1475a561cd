// The server's side of HTTP/1.1 text: status lines, dates, field names and request targets.
// Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace vek::net::wire {

// "Not Found" for 404; empty for a code without a registered phrase.
std::string_view ReasonPhrase(int status);
// "HTTP/1.1 404 Not Found\r\n" ("status code 599" stands in for an unknown phrase).
void AppendStatusLine(std::string& out, int status);
// False for 1xx, 204 and 304, whose answers never carry a body.
bool BodyAllowed(int status);
// A field name is a non-empty token.
bool ValidFieldName(std::string_view name);
// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"), formatted at most
// once a second on each thread.
std::string_view HttpDate();
// Splits a request target (origin form "/p?q", absolute form "http://h/p?q", or "*") into
// its percent-decoded path and its raw query; false when the target is unusable.
bool ParseTarget(std::string_view target, std::string& path, std::string& query);

}  // namespace vek::net::wire
