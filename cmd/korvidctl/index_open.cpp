#include "cmd/korvidctl/index_open.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "corekit/emailutils/emailutils.h"
#include "corekit/sqlutils/sqlutils.h"

namespace korvid::ctl {
namespace {

using nlohmann::json;

struct ActiveRow {
  std::int64_t id = 0;
  std::string analyzer;
};

Result<std::optional<ActiveRow>> ReadActiveRow(const std::string& file) {
  auto db = sqlutils::Database::Open(file, SQLITE_OPEN_READONLY);
  if (!db) return Fail(db.error().Wrap("failed in opening " + file));
  std::optional<ActiveRow> row;
  {
    auto conn = (*db)->Acquire();
    auto s = conn.Query(
        "SELECT id, analyzer FROM fts_mappings WHERE active = 1 AND has_error = 0 "
        "ORDER BY id LIMIT 1",
        [&](const sqlutils::Statement& stmt) {
          row = ActiveRow{stmt.ColumnInt64(0), stmt.ColumnText(1)};
        });
    if (!s) return Fail(s.error().Wrap("failed in reading the index rows of " + file));
  }
  (void)(*db)->Close();
  return row;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::shared_ptr<fts::index::EmailIndex>> OpenActiveIndex(const cfg::PathSet& paths) {
  struct stat st;
  if (::stat(paths.settings_db.c_str(), &st) != 0) {
    return Fail("no full-text index: {} does not exist (has the daemon run?)", paths.settings_db);
  }
  auto row = ReadActiveRow(paths.settings_db);
  if (!row) return Fail(row.error());
  if (!*row) return Fail("no full-text index: no active index in {}", paths.settings_db);
  const std::string name = std::to_string((*row)->id);
  const std::string dir = paths.fts_dir + "/" + name;
  if (!IsDir(dir)) return Fail("no full-text index: {} does not exist", dir);
  return fts::index::EmailIndex::OpenReadOnly(dir, name, (*row)->analyzer);
}

Result<std::string> NormalizeOwner(std::string_view owner) {
  std::string out(owner);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!emailutils::IsEmail(out)) return Fail("invalid owner address: {}", owner);
  return out;
}

json RecordJSON(const fts::ResultMessage& m) {
  return json{{"HUID", m.HUID},
              {"Subject", m.Subject},
              {"From", m.From},
              {"To", m.To},
              {"Size", m.Size},
              {"DateEpoch", m.DateEpoch},
              {"HasThread", m.HasThread},
              {"HasAttachment", m.HasAttachment},
              {"MessageIDHash", m.MessageIDHash}};
}

json RecordJSON(const fts::SearchResultMessages& r) {
  json messages = json::array();
  for (const auto& m : r.Messages) messages.push_back(RecordJSON(m));
  return json{{"Total", r.Total}, {"Page", r.Page}, {"Limit", r.Limit}, {"Messages", messages}};
}

json RecordJSON(const fts::index::ResultThreadMessage& m) {
  return json{{"HUID", m.HUID},
              {"Subject", m.Subject},
              {"From", m.From},
              {"To", m.To},
              {"InReplyToMessageIDHash", m.InReplyToMessageIDHash},
              {"Size", m.Size},
              {"DateEpoch", m.DateEpoch},
              {"HasThread", m.HasThread},
              {"HasAttachment", m.HasAttachment},
              {"MessageIDHash", m.MessageIDHash},
              {"ReferenceMessageIDHashes", m.ReferenceMessageIDHashes}};
}

json RecordJSON(const fts::index::EmailThread& t) {
  json children = json::array();
  for (const auto& c : t.ChildThreads) children.push_back(RecordJSON(c));
  return json{{"Msg", RecordJSON(t.Msg)},
              {"HasChild", t.HasChild},
              {"ChildThreads", std::move(children)},
              {"Depth", t.Depth}};
}

}  // namespace korvid::ctl
