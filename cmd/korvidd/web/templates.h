// The page templates compiled into the daemon (the folder web/templates/ of the source tree).
// Static data; read from any thread.
#pragma once

#include <span>

#include "cmd/korvidd/web/engine/loader.h"

namespace korvid::web {

std::span<const engine::EmbeddedFile> EmbeddedTemplates();

}  // namespace korvid::web
