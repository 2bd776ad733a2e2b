// korvidctl search: runs a message search against the active full-text index of the base
// directory (/opt/korvid, or $KORVID_BASE_DIR) and prints the result as one JSON object.
//
//   --form JSON          a search form in its JSON form (keys "keyword", "sender", "date_start",
//                        "timezone", ...), run exactly as the web application runs it; prints
//                        {"Total", "Page", "Limit", "Messages": [...]}, each message keyed by
//                        the field paths its values come from ("Metadata.HUID",
//                        "Headers.Subject", ...); a form without a "limit" lists 20 per page
//   --field PATH --value V
//                        the documents whose field PATH (e.g. "Headers.Subject", or a header
//                        the index names only dynamically such as "Headers.X-Project-Code")
//                        matches V as one field query does; prints {"Total", "Hits": [{"ID",
//                        "Fields"}]} with every stored field of each hit, newest first
//   --huids              print only the HUIDs of the messages found, one per line
//
// Field paths and form keys are checked before searching: an unknown one would match nothing
// without a word, so it is refused with the list of known ones (also in --help).
//   --limit N            hits printed with --field (default 100)
//   --owner ADDR         only the messages ADDR sent or received
//
// The index is read while the daemon may be writing it; nothing is changed.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/korvidctl/commands.h"
#include "cmd/korvidctl/index_open.h"
#include "internal/forms/search_form.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/fts/index/active_reader.h"
#include "internal/fts/index/mapping.h"
#include "internal/fts/index/search.h"

namespace korvid::ctl {
namespace {

using nlohmann::json;
namespace idx = fts::index;

// Page size of a form that names none (a form with limit 0 would list no message at all).
constexpr std::int64_t kDefaultLimit = 20;

constexpr std::string_view kUsage =
    "usage: korvidctl search (--form JSON | --field PATH --value V [--limit N]) [--owner ADDR] "
    "[--huids]";

// Headers the mapping does not name are indexed under "Headers." and their name as written.
constexpr std::string_view kHeaders = "Headers.";

std::string KnownFields() {
  std::string out;
  for (const auto& f : idx::MappedFields()) {
    if (f.path == "MappingVersion") continue;
    out += out.empty() ? "" : ", ";
    out += f.path;
  }
  return out + ", and Headers.<Name> for any other header";
}

std::string KnownFormKeys() {
  std::string out;
  for (std::string_view key : forms::SearchForm::Keys()) {
    out += out.empty() ? "" : ", ";
    out += key;
  }
  return out;
}

void PrintHelp() {
  std::printf(
      "%.*s\n\n"
      "  --form JSON        a search form as the web application runs it, e.g.\n"
      "                     '{\"keyword\": \"report\", \"sender\": \"alice@example.com\"}'\n"
      "  --field PATH --value V\n"
      "                     the documents whose field PATH matches V\n"
      "  --limit N          hits printed with --field (default 100)\n"
      "  --owner ADDR       only the messages ADDR sent or received\n"
      "  --huids            print only the HUIDs found, one per line (for korvidctl message)\n"
      "\nform keys: %s\n\nfields: %s\n",
      static_cast<int>(kUsage.size()), kUsage.data(), KnownFormKeys().c_str(),
      KnownFields().c_str());
}

// Whether a field query on `path` can match anything; otherwise the reason, with the known
// paths. Names are compared as the index stores them, so "body" is not "Body".
std::optional<std::string> UnknownField(std::string_view path) {
  std::optional<std::string> near;
  for (const auto& f : idx::MappedFields()) {
    if (f.path == path) return std::nullopt;
    if (strings::Lower(f.path) == strings::Lower(path)) near = f.path;
  }
  const bool header_name =
      path.size() > kHeaders.size() && path.starts_with(kHeaders) &&
      std::all_of(path.begin() + kHeaders.size(), path.end(), [](unsigned char c) {
        return c > ' ' && c < 0x7f && c != ':';
      });
  if (header_name && !near) return std::nullopt;
  return fmt::format("unknown field \"{}\"{}; known fields: {}", logger::EscapeControl(path),
                     near ? fmt::format(" (did you mean \"{}\"?)", *near) : std::string(),
                     KnownFields());
}

// The keys of a form that the form does not know; nullopt when there are none or the text is
// not a JSON object (reading the form tells that).
std::optional<std::string> UnknownFormKeys(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  const auto keys = forms::SearchForm::Keys();
  std::string unknown;
  for (const auto& [key, value] : j.items()) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    unknown += unknown.empty() ? "\"" : ", \"";
    unknown += logger::EscapeControl(key) + "\"";
  }
  if (unknown.empty()) return std::nullopt;
  return fmt::format("unknown search form key {}; known keys: {}", unknown, KnownFormKeys());
}

int Complain(std::string_view message, int status) {
  std::fprintf(stderr, "korvidctl search: %.*s\n", static_cast<int>(message.size()),
               message.data());
  return status;
}

// Prints one JSON object on one line; false when standard output could not take it.
bool Print(const json& j) {
  std::printf("%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

struct Options {
  std::optional<std::string> form;
  std::optional<std::string> field;
  std::optional<std::string> value;
  std::size_t limit = 100;
  std::string owner;
  bool huids = false;
};

// Reads the options; on a usage error prints it and returns nullopt.
std::optional<Options> ParseArgs(std::span<char* const> args) {
  Options o;
  std::optional<std::string> owner;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    auto next = [&](std::optional<std::string>& into) {
      if (i + 1 >= args.size()) {
        Complain(fmt::format("{} needs a value", arg), 2);
        return false;
      }
      if (into) {
        Complain(fmt::format("{} given twice", arg), 2);
        return false;
      }
      into = args[++i];
      return true;
    };
    std::optional<std::string> text;  // the value of an option read once
    if (arg == "--form") {
      if (!next(o.form)) return std::nullopt;
    } else if (arg == "--field") {
      if (!next(o.field)) return std::nullopt;
    } else if (arg == "--value") {
      if (!next(o.value)) return std::nullopt;
    } else if (arg == "--owner") {
      if (!next(owner)) return std::nullopt;
    } else if (arg == "--huids") {
      o.huids = true;
    } else if (arg == "-h" || arg == "--help") {
      PrintHelp();
      std::exit(0);
    } else if (arg == "--limit") {
      if (!next(text)) return std::nullopt;
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), o.limit);
      if (ec != std::errc() || end != text->data() + text->size() || o.limit == 0) {
        Complain(fmt::format("--limit needs a positive number, not \"{}\"", *text), 2);
        return std::nullopt;
      }
    } else {
      Complain(fmt::format("unknown argument \"{}\"\n{}", arg, kUsage), 2);
      return std::nullopt;
    }
  }
  if (owner) {
    auto normalized = NormalizeOwner(*owner);
    if (!normalized) {
      Complain(normalized.error().message(), 2);
      return std::nullopt;
    }
    o.owner = std::move(*normalized);
  }
  const bool by_field = o.field || o.value;
  if (o.form.has_value() == by_field || (by_field && !(o.field && o.value))) {
    Complain(kUsage, 2);
    return std::nullopt;
  }
  auto unknown = o.field ? UnknownField(*o.field) : UnknownFormKeys(*o.form);
  if (unknown) {
    Complain(*unknown, 2);
    return std::nullopt;
  }
  return o;
}

int SearchByForm(idx::EmailIndex& index, const Options& o) {
  auto form = forms::SearchForm::FromJSONText(*o.form);
  if (!form) return Complain(form.error().message(), 1);
  if (form->Limit == 0) form->Limit = kDefaultLimit;
  // No highlight marks: the terminal gets the stored values as they are.
  auto found = idx::SearchMessages(idx::SearcherOf(index), o.owner, *form, idx::SearchOptions{});
  if (!found) return Complain(found.error().message(), 1);
  if (o.huids) {
    for (const auto& m : found->Messages) std::printf("%s\n", m.HUID.c_str());
    return std::fflush(stdout) == 0 ? 0 : Complain("failed in writing the result", 1);
  }
  return Print(RecordJSON(*found)) ? 0 : Complain("failed in writing the result", 1);
}

int SearchByField(idx::EmailIndex& index, const Options& o) {
  idx::SearchRequest request;
  idx::Query match = idx::QueryMatch(*o.field, *o.value);
  request.query = o.owner.empty()
                      ? std::move(match)
                      : idx::Query::Conjunction({idx::OwnerQuery(o.owner), std::move(match)});
  request.size = o.limit;
  request.sort_field = "Metadata.DateEpoch";
  request.sort_descending = true;
  request.fields = {"*"};
  request.compute_scores = false;
  auto found = index.Search(request);
  if (!found) return Complain(found.error().message(), 1);
  if (o.huids) {
    for (const idx::Hit& hit : found->hits) std::printf("%s\n", hit.id.c_str());
    return std::fflush(stdout) == 0 ? 0 : Complain("failed in writing the result", 1);
  }
  json hits = json::array();
  for (const idx::Hit& hit : found->hits) hits.push_back({{"ID", hit.id}, {"Fields", hit.fields}});
  return Print({{"Total", found->total}, {"Hits", std::move(hits)}})
             ? 0
             : Complain("failed in writing the result", 1);
}

}  // namespace

int RunSearch(std::span<char* const> args) {
  auto options = ParseArgs(args);
  if (!options) return 2;
  const cfg::PathSet& paths = cfg::Paths();
  auto index = fts::index::OpenActiveIndexReadOnly(paths.settings_db, paths.fts_dir);
  if (!index) return Complain(index.error().message(), 1);
  int status = options->form ? SearchByForm(**index, *options) : SearchByField(**index, *options);
  (void)(*index)->Close();
  return status;
}

}  // namespace korvid::ctl
