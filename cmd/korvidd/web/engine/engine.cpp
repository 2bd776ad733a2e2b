/*
 * Turns template sources into an immutable engine and renders from it by name. Create merges the
 * filters, parses each source against them and then checks the names that templates refer to;
 * Render goes through RenderTo and Find to RenderTemplate.
 */
#include "cmd/korvidd/web/engine/engine.h"

#include "cmd/korvidd/web/engine/parser.h"
#include "cmd/korvidd/web/engine/render.h"

namespace korvid::web::engine {

Result<std::unique_ptr<const Engine>> Engine::Create(const TemplateSet& templates,
                                                     Registry registry, std::string extension) {
  std::unique_ptr<Engine> engine(new Engine());
  engine->extension_ = std::move(extension);
  // The filters must be complete before parsing, since expressions keep pointers to them; a
  // registered filter overwrites the built-in of its name.
  engine->filters_ = BuiltinFilters();
  for (auto& [name, filter] : registry.filters) engine->filters_[name] = std::move(filter);
  engine->globals_ = std::move(registry.globals);
  for (const auto& file : templates) {
    if (engine->templates_.contains(file.path)) {
      return Fail("template {} given twice", file.path);
    }
    auto t = ParseTemplate(file.path, file.source, engine->filters_);
    if (!t) return std::unexpected(t.error());
    engine->templates_.emplace(file.path, std::move(*t));
  }
  // A separate pass, because a template may refer to one that comes later in the set.
  for (const auto& [path, t] : engine->templates_) {
    for (const auto& [name, line] : t->references) {
      if (!engine->Find(name)) return Fail("{}:{}: template '{}' not found", path, line, name);
    }
  }
  return std::unique_ptr<const Engine>(std::move(engine));
}

const Template* Engine::Find(std::string_view name) const {
  auto it = templates_.find(name);
  // "login" misses and is retried as "login.html"; a name that already ends in the extension is
  // not retried.
  if (it == templates_.end() && !name.ends_with(extension_)) {
    it = templates_.find(std::string(name) + extension_);
  }
  return it == templates_.end() ? nullptr : it->second.get();
}

Status Engine::RenderTo(std::string_view name, const Value::Map& values,
                        std::string& out) const {
  const Template* t = Find(name);
  if (!t) return Fail("template '{}' not found", name);
  return RenderTemplate(*this, *t, values, out);
}

Result<std::string> Engine::Render(std::string_view name, const Value::Map& values) const {
  std::string out;
  if (auto s = RenderTo(name, values, out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace korvid::web::engine
