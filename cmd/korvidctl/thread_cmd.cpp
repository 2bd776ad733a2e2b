// korvidctl thread HUID [--owner ADDR]: prints the conversation of an archived message, as
// found in the active full-text index of the base directory (/opt/korvid, or
// $KORVID_BASE_DIR): {"Total": messages, "Threads": [trees of {"Msg", "HasChild",
// "ChildThreads", "Depth"}]}, oldest first. With --owner only the messages ADDR sent or
// received are followed and shown, and a message ADDR took no part in is not found.
//
// The index is read while the daemon may be writing it; nothing is changed.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvidctl/commands.h"
#include "cmd/korvidctl/index_open.h"
#include "internal/fts/index/active_reader.h"
#include "internal/fts/index/search.h"
#include "internal/fts/index/thread.h"
#include "internal/types/ids.h"

namespace korvid::ctl {
namespace {

using nlohmann::json;
namespace idx = fts::index;

constexpr std::string_view kUsage = "usage: korvidctl thread HUID [--owner ADDR]";

int Complain(std::string_view message, int status) {
  std::fprintf(stderr, "korvidctl thread: %.*s\n", static_cast<int>(message.size()),
               message.data());
  return status;
}

// The message's own stored thread fields, if the index holds it (and `owner` took part in it).
Result<std::optional<idx::ResultThreadMessage>> FindMessage(idx::EmailIndex& index,
                                                            const std::string& huid,
                                                            const std::string& owner) {
  idx::SearchRequest request;
  idx::Query id = idx::Query::DocIDs({huid});
  request.query = owner.empty() ? std::move(id)
                                : idx::Query::Conjunction({std::move(id), idx::OwnerQuery(owner)});
  request.size = 1;
  request.compute_scores = false;
  request.fields = {"*"};
  auto found = index.Search(request);
  if (!found) return Fail(found.error());
  if (found->hits.empty()) return std::optional<idx::ResultThreadMessage>();
  const json& f = found->hits.front().fields;
  idx::ResultThreadMessage m;
  auto read = [&](const char* path, auto& into) {
    auto it = f.find(path);
    if (it != f.end()) (void)idx::detail::ReadStored(*it, into);
  };
  read("Metadata.HUID", m.HUID);
  read("Headers.Subject", m.Subject);
  read("Headers.From", m.From);
  read("Headers.To", m.To);
  read("Metadata.InReplyToMessageIDHash", m.InReplyToMessageIDHash);
  read("Metadata.Size", m.Size);
  read("Metadata.DateEpoch", m.DateEpoch);
  read("Metadata.HasThread", m.HasThread);
  read("Metadata.HasAttachment", m.HasAttachment);
  read("Metadata.MessageIDHash", m.MessageIDHash);
  read("Metadata.ReferenceMessageIDHashes", m.ReferenceMessageIDHashes);
  if (m.HUID.empty()) m.HUID = huid;
  return std::optional<idx::ResultThreadMessage>(std::move(m));
}

}  // namespace

int RunThread(std::span<char* const> args) {
  std::string huid;
  std::string owner;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--owner") {
      if (i + 1 >= args.size()) return Complain("--owner needs an address", 2);
      auto o = NormalizeOwner(args[++i]);
      if (!o) return Complain(o.error().message(), 2);
      owner = std::move(*o);
    } else if (arg.starts_with("-") || !huid.empty()) {
      return Complain(fmt::format("unexpected argument \"{}\"\n{}", arg, kUsage), 2);
    } else {
      huid = std::string(arg);
    }
  }
  if (huid.empty()) return Complain(kUsage, 2);
  auto [parsed, ok] = StringToHUID(huid);
  if (!ok) return Complain(fmt::format("invalid HUID \"{}\"", huid), 2);
  huid = parsed.String();

  const cfg::PathSet& paths = cfg::Paths();
  auto index = fts::index::OpenActiveIndexReadOnly(paths.settings_db, paths.fts_dir);
  if (!index) return Complain(index.error().message(), 1);
  int status = [&] {
    auto message = FindMessage(**index, huid, owner);
    if (!message) return Complain(message.error().message(), 1);
    if (!*message) return Complain(fmt::format("message {} not found", huid), 1);
    idx::ThreadedMessages thread;
    const std::string& hash = (*message)->MessageIDHash;
    if (!hash.empty() && hash != "0") {
      auto found = idx::GetThreadedMessages(idx::SearcherOf(**index), owner, {hash});
      if (!found) return Complain(found.error().message(), 1);
      thread = std::move(*found);
    }
    if (thread.Threads.empty()) {
      // A message without a Message-ID links to nothing: it is a conversation of its own.
      thread.Count = 1;
      thread.Threads = idx::OrganizeThreadMsgs({std::move(**message)});
    }
    json trees = json::array();
    for (const auto& t : thread.Threads) trees.push_back(RecordJSON(t));
    std::printf("%s\n", json{{"Total", thread.Count}, {"Threads", std::move(trees)}}
                            .dump(-1, ' ', false, json::error_handler_t::replace)
                            .c_str());
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      return Complain("failed in writing the result", 1);
    }
    return 0;
  }();
  (void)(*index)->Close();
  return status;
}

}  // namespace korvid::ctl
