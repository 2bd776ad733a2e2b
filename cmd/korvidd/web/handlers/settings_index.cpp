// The full-text index section of the settings page: the indexing language, and how far the
// re-indexing after a change has got. A change only starts the re-indexing, which runs in the
// index's background task; the section polls itself while it runs.
#include <algorithm>
#include <string>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "corekit/logger/logger.h"
#include "internal/backends/core.h"
#include "internal/fts/analysis/languages.h"
#include "internal/fts/fts.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using engine::Value;

constexpr std::string_view kSection = "/settings/ssr/analyzer";

bool IsSelectableLanguage(std::string_view code) {
  return std::ranges::any_of(fts::analysis::ftsLanguages,
                             [&](const auto& l) { return l.Code == code; });
}

Value ProgressValue(const fts::ReindexProgress& p) {
  const std::uint64_t total = p.Indexed + p.Remaining + p.Queued;
  const std::int64_t percent =
      total == 0 ? 100 : static_cast<std::int64_t>(p.Indexed * 100 / total);
  return Value::MakeMap({{"Indexed", static_cast<std::int64_t>(p.Indexed)},
                         {"Remaining", static_cast<std::int64_t>(p.Remaining)},
                         {"Queued", static_cast<std::int64_t>(p.Queued)},
                         {"Total", static_cast<std::int64_t>(total)},
                         {"Percent", percent},
                         {"Draining", p.Draining},
                         {"Running", p.Running()}});
}

// GET /settings/ssr/analyzer.
Status SettingsSSRAnalyzer(Ctx& ctx) {
  auto row = ctx.deps.core->GetActiveFTSMappingSetting();
  if (!row) {
    logger::Error("[Web] failed in reading the active index mapping: {}", row.error());
    return app::SSRError(ctx, "INTERNAL_SERVER_ERROR");
  }
  Value::List languages;
  for (const auto& l : fts::analysis::GenDisplayLanguages()) {
    languages.push_back(Value::MakeMap({{"Code", l.Code}, {"Full", l.Full}}));
  }
  const std::string current = *row ? (*row)->Language : "";
  Value::Map values = {{"languages", std::move(languages)},
                       {"current_language", current},
                       {"current_label", std::string(fts::analysis::GetLanguageByLang(current))},
                       {"msg", ctx.req.Query("msg").value_or("")},
                       {"nav", "settings"}};
  if (ctx.deps.index != nullptr) {
    if (auto p = ctx.deps.index->Progress(); p) {
      values["progress"] = ProgressValue(*p);
    } else {
      logger::Warn("[Web] failed in reading the re-indexing progress: {}", p.error());
    }
  }
  return app::Render(ctx, "settings/ssr_analyzer", std::move(values));
}

// POST /settings/ssr/analyzer: form "language", one of the table's codes.
Status SettingsSSRAnalyzerUpdate(Ctx& ctx) {
  auto form = ctx.req.ParseForm();
  const std::string language = form ? (*form)->Get("language").value_or("") : "";
  if (!IsSelectableLanguage(language)) {
    app::RedirectSection(ctx, kSection, "INVALID_FORM_DATA");
    return Ok();
  }
  if (ctx.deps.index == nullptr) {
    logger::Error("[Web] the index language cannot be changed in this process");
    app::RedirectSection(ctx, kSection, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  if (auto s = ctx.deps.index->ChangeIndexAnalyzer(language); !s) {
    logger::Error("[Web] failed in changing the index language to {}: {}", language, s.error());
    app::RedirectSection(ctx, kSection, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  app::RedirectSection(ctx, kSection, "UPDATED");
  return Ok();
}

}  // namespace

void RegisterSettingsIndex(app::HandlerMap& handlers) {
  handlers["SettingsSSRAnalyzer"] = SettingsSSRAnalyzer;
  handlers["SettingsSSRAnalyzerUpdate"] = SettingsSSRAnalyzerUpdate;
}

}  // namespace korvid::web::handlers
