// Parser: turns the source of one template into its immutable tree. Filters are resolved
// here, so an unknown filter, tag or malformed expression fails when templates are loaded,
// not when a page is requested. Pure function; any thread.
#pragma once

#include <memory>
#include <string_view>

#include "cmd/korvidd/web/engine/ast.h"

namespace korvid::web::engine {

// Errors read "<file>:<line>: <what>" ("login.html:12: unknown tag 'endfo'"). `filters` must
// outlive the returned template.
Result<std::unique_ptr<Template>> ParseTemplate(std::string_view file, std::string_view source,
                                                const Filters& filters);

}  // namespace korvid::web::engine
