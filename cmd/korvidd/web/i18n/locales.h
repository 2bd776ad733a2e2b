// The translation catalogues compiled into the daemon (the folder web/locales/ at the top of
// the source tree). Static data; read from any thread.
#pragma once

#include <span>

#include "cmd/korvidd/web/engine/loader.h"

namespace korvid::web {

std::span<const engine::EmbeddedFile> EmbeddedLocales();

}  // namespace korvid::web
