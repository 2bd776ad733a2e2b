// Renderer: evaluates expressions and renders the tree of a template for one call. All state
// of a render (scopes, output, the block table of the inheritance chain) lives in this call,
// so renders run concurrently over the shared, immutable trees.
#pragma once

#include <string>

#include "cmd/korvidd/web/engine/ast.h"

namespace korvid::web::engine {

class Engine;

// Renders `tmpl` of `engine` with `values` visible, appending to `out`.
Status RenderTemplate(const Engine& engine, const Template& tmpl, const Value::Map& values,
                      std::string& out);

}  // namespace korvid::web::engine
