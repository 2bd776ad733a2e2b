// The daemon's full-text index instance: the one active index that every search and update
// goes to, and the older indexes still being drained after a change of indexing language.
//
// Each index lives in its own directory under the full-text index directory, named by the id
// of its mapping row in the core database. Exactly one row is active. A language change whose
// analyzer differs creates a new index (or takes back one still being drained) and leaves the
// previous one to a background re-enqueue pass, which moves its documents 300 at a time into
// the full-text document queue (from which the indexing loop writes them into the active
// index) and deletes them from the old index; an empty old index loses its row and directory.
// Until the pass ends, searches see only the documents already re-indexed.
//
// The instance is both sides of the index: FTS for the indexer and the language settings,
// Searcher for the readers. Callers hold whichever of the two they need.
//
// Thread-safety: every method may be called from any thread. `mu_` guards the active index
// (the alias's only member), its row, language and analyzer, and the set of old indexes; it is
// never held during I/O. `change_mu_` serialises the administrative operations (language
// changes, closing, starting and stopping the re-enqueue pass) and is held across their I/O;
// searches, updates and the pass itself never take it, so they never wait for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corekit/error.h"
#include "internal/backends/core.h"
#include "internal/backends/fts_queue.h"
#include "internal/fts/fts.h"
#include "internal/fts/index/index.h"
#include "internal/fts/index/mapping_rows.h"
#include "internal/fts/index/search.h"
#include "internal/fts/searcher.h"

namespace korvid::fts::index {

// Documents taken from an old index per round of the re-enqueue pass.
inline constexpr std::size_t kReenqueueBatchSize = 300;

// The language of the very first index.
inline constexpr std::string_view kFirstIndexLanguage = "en";

struct InstanceOptions {
  std::string dir;  // the full-text index directory (<base>/fts/email); created when missing
  SearchOptions search = {};  // highlight marks and tracing of every search of the Searcher side
};

class Instance final : public FTS, public Searcher {
 public:
  // Opens the active index and the old ones of the mapping rows, or creates the first index
  // (language "en") when no row is active, and starts the re-enqueue pass when a row was
  // found. An active row of a newer mapping version fails with "cannot downgrade FTS mapping
  // version from <kMappingVersion> to <version>"; a row of an older version is drained into a new
  // index of the same language. Rows marked failed are ignored.
  static Result<std::unique_ptr<Instance>> Init(InstanceOptions options,
                                                std::unique_ptr<MappingRows> rows,
                                                backends::FTSDocQueueBackend& queue);

  ~Instance() override;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  std::string Analyzer() const override;
  std::string Language() const override;
  // The language code of the active index.
  std::string LanguageCode() const;

  // Documents must be JSON objects under valid HUID texts; otherwise the whole batch fails
  // with "failed in batch updating docs: ..." and nothing is written.
  Status BatchUpdate(const DocMap& docs) override;
  // Deletes from the active index and from the old ones still being drained; while a drain
  // runs the identifiers are also remembered, so that a round that already read them does not
  // queue them again. (A document queued just before its deletion is still indexed again.)
  Status DeleteMessages(const std::vector<std::string>& ids) override;

  // Same analyzer: renames the active row's language. A language whose old index is still
  // being drained: that index becomes active again. Otherwise a new index is created for it.
  // The row changes of one change happen in one transaction; on failure the rows and the
  // active index stay as they were. The re-enqueue pass runs in the background.
  Status ChangeIndexAnalyzer(std::string_view language) override;

  // Stops the re-enqueue pass and closes every index. Later calls do nothing.
  Status CloseIndex() override;

  Result<fts::Stats> Stats() override;
  // Old indexes closed meanwhile count as empty.
  Result<ReindexProgress> Progress() override;

  // Runs a search on the active index.
  Result<SearchResult> Search(const SearchRequest& request);

  // The searches of Searcher, on the active index with the options' marks and tracing (see
  // search.h and thread.h).
  Result<SearchResultMessages> SearchMessages(std::string_view owner,
                                              forms::SearchForm& form) override;
  Result<std::uint64_t> CountMatchedMessages(std::string_view owner,
                                             forms::SearchForm& form) override;
  Result<std::vector<std::string>> MatchedHUIDs(std::string_view owner,
                                                forms::SearchForm& form) override;
  Result<SearchResultMessages> LatestMessages(std::string_view owner, std::int64_t page,
                                              std::int64_t limit) override;
  Result<SearchResultMessages> LatestMessagesInDomain(std::string_view domain, std::int64_t limit,
                                                      std::int64_t page) override;
  Result<SearchResultMessages> SearchMessagesWithParticipant(std::string_view address,
                                                             std::int64_t limit,
                                                             std::int64_t page) override;
  Result<SearchResultMessageBriefInfo> GetMessageBriefInfo(std::string_view huid,
                                                           std::string_view owner,
                                                           std::string_view keyword) override;
  Result<MessageHeaders> GetMessageHeaders(std::string_view huid) override;
  Result<SearchResultAttachment> GetAttachmentInfo(std::string_view huid, AUID auid,
                                                   std::string_view owner) override;
  Result<std::vector<std::string>> FilterOwnedHUIDs(std::string_view owner,
                                                    const std::vector<std::string>& huids) override;
  Result<bool> IsParticipant(std::string_view owner, std::string_view huid) override;
  Result<ThreadedMessages> GetThreadedMessages(std::string_view owner,
                                               const std::vector<std::string>& hashes) override;

  // The active index; null after CloseIndex().
  std::shared_ptr<EmailIndex> ActiveIndex() const;
  // Row id of the active index.
  std::int64_t ActiveID() const;
  // Row ids of the old indexes still being drained, ascending.
  std::vector<std::int64_t> DrainingIDs() const;

  // Waits until the background re-enqueue pass, if one runs, has ended.
  void WaitForReenqueue();

  // Drains every old index, one after the other, until all are handled or `stop` is
  // requested. Runs on the caller's thread; the background pass runs exactly this.
  void EnqueueOldIndexData(std::stop_token stop);

 private:
  struct ActiveIndexState {
    std::int64_t id = 0;
    std::string language;
    std::string analyzer;
    std::shared_ptr<EmailIndex> index;
  };
  struct OldIndex {
    std::string language;
    std::shared_ptr<EmailIndex> index;
  };

  Instance(InstanceOptions options, std::unique_ptr<MappingRows> rows,
           backends::FTSDocQueueBackend& queue);

  std::string IndexDir(std::int64_t id) const;
  // Creates the index of `language` and its active row, deactivating `previous_id`.
  Result<ActiveIndexState> CreateIndex(std::string_view language, std::int64_t previous_id);

  // Both need change_mu_ held.
  void StartPassLocked();
  void StopPassLocked();

  void DrainOne(std::stop_token& stop, std::int64_t id, const OldIndex& old);
  void MarkFailed(std::int64_t id, const OldIndex& old, const Error& error);
  void ClearRowAndIndex(std::int64_t id, const OldIndex& old);
  bool DeletedWhileDraining(const std::string& id) const;
  void ForgetOld(std::int64_t id, const std::shared_ptr<EmailIndex>& index);

  const InstanceOptions options_;
  const std::unique_ptr<MappingRows> rows_;
  backends::FTSDocQueueBackend& queue_;

  std::mutex change_mu_;  // serialises administrative operations; guards pass_ and closed_
  std::jthread pass_;
  bool closed_ = false;

  mutable std::mutex mu_;  // guards active_ and old_
  ActiveIndexState active_;
  std::map<std::int64_t, OldIndex> old_;          // by row id
  std::set<std::string> deleted_while_draining_;  // emptied when no old index is left
};

// The daemon's index instance over the mapping rows of the core store and the document queue;
// both must outlive it.
Result<std::unique_ptr<Instance>> InitInstance(InstanceOptions options, backends::CoreBackend& core,
                                               backends::FTSDocQueueBackend& queue);

}  // namespace korvid::fts::index
