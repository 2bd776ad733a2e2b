// korvidctl search: runs a message search against the active full-text index of the base
// directory (/opt/korvid, or $KORVID_BASE_DIR) and prints the result as one JSON object.
//
//   --form JSON          a search form in its JSON form (keys "keyword", "sender", "date_start",
//                        "timezone", ...), run exactly as the web application runs it; prints
//                        {"Total", "Page", "Limit", "Messages": [...]}; a form without a
//                        "limit" lists 20 messages per page
//   --field PATH --value V
//                        the documents whose field PATH (e.g. "Headers.Subject", or a header
//                        the index names only dynamically such as "Headers.X-Project-Code")
//                        matches V as one field query does; prints {"Total", "Hits": [{"ID",
//                        "Fields"}]} with every stored field of each hit, newest first
//   --limit N            hits printed with --field (default 100)
//   --owner ADDR         only the messages ADDR sent or received
//
// The index is read while the daemon may be writing it; nothing is changed.
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/korvidctl/commands.h"
#include "cmd/korvidctl/index_open.h"
#include "internal/forms/search_form.h"
#include "internal/fts/index/active_reader.h"
#include "internal/fts/index/search.h"

namespace korvid::ctl {
namespace {

using nlohmann::json;
namespace idx = fts::index;

// Page size of a form that names none (a form with limit 0 would list no message at all).
constexpr std::int64_t kDefaultLimit = 20;

constexpr std::string_view kUsage =
    "usage: korvidctl search (--form JSON | --field PATH --value V [--limit N]) [--owner ADDR]";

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
  return o;
}

int SearchByForm(idx::EmailIndex& index, const Options& o) {
  auto form = forms::SearchForm::FromJSONText(*o.form);
  if (!form) return Complain(form.error().message(), 1);
  if (form->Limit == 0) form->Limit = kDefaultLimit;
  // No highlight marks: the terminal gets the stored values as they are.
  auto found = idx::SearchMessages(idx::SearcherOf(index), o.owner, *form, idx::SearchOptions{});
  if (!found) return Complain(found.error().message(), 1);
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
