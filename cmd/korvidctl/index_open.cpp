/*
 * Prepares what goes into and comes out of index queries: it brings an owner address to a single
 * lower-case form and turns results into JSON. Messages and result lists go through
 * fts::index::ToJSON, while thread messages and threads are laid out here field by field.
 */
#include "cmd/korvidctl/index_open.h"

#include "corekit/emailutils/emailutils.h"

namespace korvid::ctl {

using nlohmann::json;

Result<std::string> NormalizeOwner(std::string_view owner) {
  std::string out(owner);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!emailutils::IsEmail(out)) return Fail("invalid owner address: {}", owner);
  return out;
}

// The index's own form: the record keys are the dotted field paths they come from, as every
// reader of search results (pages, API) sees them.
json RecordJSON(const fts::ResultMessage& m) { return fts::index::ToJSON(m); }

json RecordJSON(const fts::SearchResultMessages& r) { return fts::index::ToJSON(r); }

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

// Calls itself for each child, so the JSON nests as deep as the thread. Starting from an explicit
// array makes a leaf print [] rather than null.
json RecordJSON(const fts::index::EmailThread& t) {
  json children = json::array();
  for (const auto& c : t.ChildThreads) children.push_back(RecordJSON(c));
  return json{{"Msg", RecordJSON(t.Msg)},
              {"HasChild", t.HasChild},
              {"ChildThreads", std::move(children)},
              {"Depth", t.Depth}};
}

}  // namespace korvid::ctl
