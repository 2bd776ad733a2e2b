#include "cmd/korvidd/web/i18n/i18n.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cmd/korvidd/web/i18n/locales.h"

namespace korvid::web::i18n {

namespace {

struct Language {
  std::string_view code;  // as stored in the session record
  std::string_view name;  // as shown to users
  std::string_view file;  // below the embedded locales folder
};

// English is both the source language and, for now, the only one offered.
constexpr std::array<Language, 1> kLanguages = {{
    {"en_US", "English", "messages.json"},
}};

using Messages = std::map<std::string, std::string, std::less<>>;
// Language code -> its messages.
using Catalogue = std::map<std::string, Messages, std::less<>>;

// The catalogue in force, published by InitI18n; what it points to is never changed or freed.
std::atomic<const Catalogue*> loaded{nullptr};

// Every catalogue ever published, so that a reader holding a replaced one never sees it freed.
std::mutex published_mu;  // guards published
std::vector<std::unique_ptr<const Catalogue>> published;

Result<Messages> ParseMessages(std::string_view json_text) {
  try {
    auto j = nlohmann::json::parse(json_text);
    if (!j.is_object()) return Fail("not a JSON object");
    Messages out;
    for (const auto& [key, value] : j.items()) {
      if (!value.is_string()) return Fail("the entry \"{}\" is not a text", key);
      out.emplace(key, value.get<std::string>());
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Fail("{}", e.what());
  }
}

Result<Catalogue> LoadCatalogue(std::span<const engine::EmbeddedFile> files) {
  Catalogue catalogue;
  for (const Language& language : kLanguages) {
    auto it = std::find_if(files.begin(), files.end(), [&](const engine::EmbeddedFile& f) {
      return f.path != nullptr && f.path == language.file;
    });
    if (it == files.end()) return Fail("no catalogue {} for {}", language.file, language.code);
    auto messages =
        ParseMessages(std::string_view(reinterpret_cast<const char*>(it->data), it->size));
    if (!messages) return Fail(messages.error().Wrap(language.file));
    catalogue.emplace(language.code, std::move(*messages));
  }
  return catalogue;
}

// "en-US" and "en_US" name the same language.
std::string NormaliseCode(std::string_view code) {
  std::string out(code);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

}  // namespace

Status InitI18n() { return InitI18n(EmbeddedLocales()); }

Status InitI18n(std::span<const engine::EmbeddedFile> files) {
  auto catalogue = LoadCatalogue(files);
  if (!catalogue) return Fail(catalogue.error().Wrap("failed in initializing locales"));
  auto owned = std::make_unique<const Catalogue>(std::move(*catalogue));
  std::lock_guard<std::mutex> lock(published_mu);
  loaded.store(owned.get(), std::memory_order_release);
  published.push_back(std::move(owned));
  return Ok();
}

void UnloadI18nForTesting() { loaded.store(nullptr, std::memory_order_release); }

std::string FormatF(std::string_view format, std::span<const std::string> values) {
  std::string out;
  out.reserve(format.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    const char verb = format[i + 1];
    if (verb == '%') {
      out.push_back('%');
      ++i;
    } else if ((verb == 's' || verb == 'd' || verb == 'v') && next < values.size()) {
      out += values[next++];
      ++i;
    } else {
      out.push_back(c);  // the verb character follows as an ordinary one
    }
  }
  return out;
}

std::string TranslateF(std::string_view language, std::string_view text,
                       std::span<const std::string> values) {
  const Catalogue* catalogue = loaded.load(std::memory_order_acquire);
  if (catalogue == nullptr) return std::string(text);
  auto lang = catalogue->find(NormaliseCode(language));
  if (lang == catalogue->end()) lang = catalogue->find(kDefaultLanguage);
  if (lang != catalogue->end()) {
    if (auto msg = lang->second.find(text); msg != lang->second.end()) {
      return FormatF(msg->second, values);
    }
  }
  return FormatF(text, values);
}

std::vector<std::pair<std::string, std::string>> SupportedLanguages() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Language& language : kLanguages) {
    out.emplace_back(language.code, language.name);
  }
  return out;
}

}  // namespace korvid::web::i18n
