// HTTP dates: the one formatter and reader of the library's date headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// "Mon, 02 Jan 2006 15:04:05 GMT" for seconds since the epoch.
std::string FormatHTTPDate(int64_t unix_seconds);
// The same text, appended to `out`.
void AppendHTTPDate(std::string& out, int64_t unix_seconds);
// The date of now, as the "Date" header gives it: formatted at most once a
// second per thread, and valid until the thread's next call.
std::string_view HTTPDateNow();
// Accepts the IMF-fixdate, RFC 850 and asctime forms; nullopt otherwise.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace http
