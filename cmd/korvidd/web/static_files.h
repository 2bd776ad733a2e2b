// The static tree served under /static, compiled into the daemon: our own style sheets,
// scripts and images (web/static/ of the source tree) and, below "vendor/<library>/", the
// front-end libraries pinned by web/package-lock.json with their licences. Paths are below
// "static", '/'-separated ("css/custom.css", "vendor/bootstrap/js/bootstrap.bundle.min.js"),
// sorted. Static data; read from any thread.
#pragma once

#include <span>

#include "cmd/korvidd/web/engine/loader.h"

namespace korvid::web {

std::span<const engine::EmbeddedFile> EmbeddedStatic();

}  // namespace korvid::web
