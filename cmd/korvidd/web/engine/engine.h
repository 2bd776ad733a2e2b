// Engine: the web pages' template engine (Django-like syntax).
//
// Built once at start-up from a set of template sources and a Registry of filters and
// globals (functions and constants); every template is parsed then, and a template error
// (syntax, unknown tag or filter, a missing extended, included or imported template) fails
// Create with "<file>:<line>: <what>". Rendering then only reads the engine:
//
//   auto engine = Engine::Create(FromEmbedded(EmbeddedTemplates(), ".html"), registry);
//   auto html = (*engine)->Render("message/ssr_body", {{"sess", sess}, {"email", email}});
//
// Templates are named by their path below the template folder, with or without the
// extension ("login" and "login.html" are the same template). Every printed value is
// HTML-escaped unless it is a SafeString (the `safe` filter, macros' output, `escape`).
//
// Thread-safety: after Create the engine is immutable; Render may be called from any number
// of threads at once, each call keeping its own state. Values handed to Render are only read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/korvidd/web/engine/ast.h"
#include "cmd/korvidd/web/engine/loader.h"
#include "cmd/korvidd/web/engine/value.h"

namespace korvid::web::engine {

// What the program adds to the engine: filters (they replace built-in filters of the same
// name) and globals, the functions and constants every template sees. Values handed to a
// render hide globals of the same name.
struct Registry {
  Filters filters;
  Globals globals;
};

class Engine {
 public:
  static Result<std::unique_ptr<const Engine>> Create(const TemplateSet& templates,
                                                      Registry registry,
                                                      std::string extension = ".html");

  // Renders template `name` with `values` visible to it. Errors read "<file>:<line>: <what>";
  // an unknown template gives "template '<name>' not found".
  Result<std::string> Render(std::string_view name, const Value::Map& values) const;
  // The same, appending to `out` (which keeps what was written before a failure).
  Status RenderTo(std::string_view name, const Value::Map& values, std::string& out) const;

  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  const Template* Find(std::string_view name) const;
  const Globals& globals() const { return globals_; }

 private:
  Engine() = default;

  std::string extension_;
  Filters filters_;
  Globals globals_;
  std::map<std::string, std::unique_ptr<const Template>, std::less<>> templates_;
};

// The filters the engine has without any registration.
Filters BuiltinFilters();

// `text` escaped for HTML text and quoted attribute values: & < > " ' become entities.
std::string EscapeHtml(std::string_view text);

}  // namespace korvid::web::engine
