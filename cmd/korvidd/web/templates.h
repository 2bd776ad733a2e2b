// The page templates compiled into the daemon (the folder templates/ next to this header).
// Static data; read from any thread.
#pragma once

#include <span>

#include "cmd/korvidd/web/engine/loader.h"

namespace korvid::web {

std::span<const engine::EmbeddedFile> EmbeddedTemplates();

}  // namespace korvid::web
