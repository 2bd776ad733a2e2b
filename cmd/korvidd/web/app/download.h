// The headers of a file handed to the browser (a message, an attachment, an export): always a
// download, never rendered on our origin.
//
// Content-Disposition carries the name twice (RFC 6266): a quoted ASCII `filename` with control
// characters, quotes and path separators removed (others outside ASCII become "_"), and the
// exact name as `filename*=UTF-8''…`. Types a browser would run or interpret on our origin
// (HTML, SVG, XML, scripts, anything not known to be inert) are sent as
// application/octet-stream.
//
// The functions keep no state and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "cmd/korvidd/web/http/http.h"

namespace korvid::web::app {

// The value of Content-Disposition for `filename`; "download" stands in for a name that is
// empty once cleaned.
std::string ContentDisposition(std::string_view filename);

// `media_type` (parameters dropped, lower-cased) when it is known to be inert in a browser,
// otherwise "application/octet-stream".
std::string SafeDownloadType(std::string_view media_type);

// Sets Content-Type, Content-Disposition, X-Content-Type-Options: nosniff and a sandboxing
// Content-Security-Policy for a download of `filename` whose type is `media_type`.
void SetDownloadHeaders(http::Response& res, std::string_view filename,
                        std::string_view media_type);

}  // namespace korvid::web::app
