/*
 * Keeps one active search index for the current language and moves the documents of older indexes
 * back to a queue in the background. Init opens the indexes named by the mapping rows, or creates
 * one, and starts a pass when there may be something to drain. Updates and searches fetch the
 * active index under mu_, work on it without the lock, and try again if a language change closed
 * it meanwhile. Deletes go to the old indexes as well. change_mu_ serialises language changes,
 * closing and the handling of the pass thread, and is taken before mu_ where both are needed.
 */
#include "internal/fts/index/instance.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <list>

#include "corekit/files.h"
#include "corekit/logger/logger.h"
#include "corekit/random.h"
#include "internal/fts/analysis/languages.h"
#include "internal/fts/index/search.h"
#include "internal/fts/index/thread.h"
#include "internal/types/ids.h"

namespace korvid::fts::index {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// With an error code remove_all reports failures instead of throwing, and a path that does not
// exist counts as removed. Callers can therefore use this for cleanup without checking first.
Status RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail("failed in removing {}: {}", path, ec.message());
  return Ok();
}

}  // namespace

Instance::Instance(InstanceOptions options, std::unique_ptr<MappingRows> rows,
                   backends::FTSDocQueueBackend& queue)
    : options_(std::move(options)), rows_(std::move(rows)), queue_(queue) {}

// CloseIndex joins the pass thread, which works on this object, so it has to run before the
// members go away. After an explicit close it returns at once. A destructor cannot report an
// error, so the result is dropped.
Instance::~Instance() { (void)CloseIndex(); }

// The row's number is the directory's name: row 7 lives in "7" under options_.dir.
std::string Instance::IndexDir(std::int64_t id) const {
  return (fs::path(options_.dir) / std::to_string(id)).string();
}

// Creates the directory and makes its row the active one, but leaves active_ and old_ alone. The
// caller has to install the returned state, and also has to keep the previous index in old_ if
// there is one. previous_id is 0 when no index came before.
Result<Instance::ActiveIndexState> Instance::CreateIndex(std::string_view language,
                                                         std::int64_t previous_id) {
  const std::string analyzer(analysis::AnalyzerNameForLanguage(language));
  auto mapping = IndexMappingForEmail(analyzer);
  if (!mapping) return Fail(mapping.error());

  // The index is built under a temporary name first and takes its row's name inside the
  // row's transaction, so that a row never exists without its directory, nor the reverse.
  auto suffix = GenRandomLowerString(12);
  if (!suffix) return Fail(suffix.error());
  const std::string staging = (fs::path(options_.dir) / (".new-" + *suffix)).string();
  if (auto s = EmailIndex::CreateEmpty(staging, *mapping); !s) {
    (void)RemoveTree(staging);
    return Fail(s.error());
  }
  std::string target;
  auto id = rows_->ReplaceActive(
      language, analyzer, kMappingVersion, previous_id, [&](std::int64_t new_id) -> Status {
        // Set before any step that can fail, so that the cleanup after a failed transaction knows
        // which directory to remove.
        target = IndexDir(new_id);
        // A directory left by an index whose row is gone.
        if (fs::exists(target)) {
          logger::Warn("[FTS] Removing stale index directory {}", target);
          if (auto s = RemoveTree(target); !s) return s;
        }
        std::error_code ec;
        // Source and target share the same parent directory, so this is a plain rename and no
        // files are copied.
        fs::rename(staging, target, ec);
        if (ec) {
          return Fail("failed in renaming {} to {}: {}", staging, target, ec.message());
        }
        return Ok();
      });
  // The failure may come before or after the rename. Before it the files are still under the
  // staging name, after it under the target, so both places are cleaned, and removing the one that
  // does not exist does no harm.
  if (!id) {
    (void)RemoveTree(staging);
    // Whatever lies at the new row's directory now belongs to no row: the row was rolled back.
    if (!target.empty()) (void)RemoveTree(target);
    return Fail(id.error());
  }
  (void)SyncDir(options_.dir);
  auto index = EmailIndex::Open(target, std::to_string(*id), analyzer);
  if (!index) return Fail(index.error());
  return ActiveIndexState{*id, std::string(language), analyzer, std::move(*index)};
}

Result<std::unique_ptr<Instance>> Instance::Init(InstanceOptions options,
                                                 std::unique_ptr<MappingRows> rows,
                                                 backends::FTSDocQueueBackend& queue) {
  if (auto s = CreateDirIfNotExist(options.dir, 0700); !s) return Fail(s.error());
  // Half-built indexes of a process that stopped during a language change.
  std::error_code ec;
  // If the directory cannot be read, the error code makes this an empty loop instead of an
  // exception. Only names starting with ".new-" are removed, so numbered index directories are not
  // touched.
  for (const auto& e : fs::directory_iterator(options.dir, ec)) {
    if (e.path().filename().string().starts_with(".new-")) (void)RemoveTree(e.path().string());
  }
  std::unique_ptr<Instance> inst(new Instance(std::move(options), std::move(rows), queue));

  auto row = inst->rows_->Active();
  if (!row) return Fail(row.error());

  // Active has three outcomes: an error, success without a row, and success with one. Without a
  // row this is a first start, so an index is created and no pass is started, as there is nothing
  // to drain.
  if (!*row) {
    auto created = inst->CreateIndex(kFirstIndexLanguage, 0);
    if (!created) return Fail(created.error());
    inst->active_ = std::move(*created);
    logger::Info("[FTS] Created index {} for language {}", inst->active_.id, kFirstIndexLanguage);
    return inst;
  }

  const tables::FTSMapping& r = **row;
  // A row with a higher version than this program knows is refused before its index is opened, so
  // the index is left as it is.
  if (r.Version > kMappingVersion) {
    return Fail("cannot downgrade FTS mapping version from {} to {}", kMappingVersion, r.Version);
  }
  auto index = EmailIndex::Open(inst->IndexDir(r.ID), std::to_string(r.ID), r.Analyzer);
  if (!index) return Fail(index.error());

  if (r.Version == kMappingVersion) {
    inst->active_ = ActiveIndexState{r.ID, r.Language, r.Analyzer, std::move(*index)};
    // Inactive rows belong to indexes that were replaced but not fully drained. Loading them into
    // old_ lets the pass take up the work where it ended.
    auto inactive = inst->rows_->Inactive();
    if (!inactive) return Fail(inactive.error());
    for (const tables::FTSMapping& o : *inactive) {
      auto old = EmailIndex::Open(inst->IndexDir(o.ID), std::to_string(o.ID), o.Analyzer);
      if (!old) return Fail(old.error());
      inst->old_[o.ID] = OldIndex{o.Language, std::move(*old)};
    }
  } else {
    // An index of an older mapping: drain it into a new one of the same language.
    inst->old_[r.ID] = OldIndex{r.Language, std::move(*index)};
    // Passing the old row's number makes the new row replace it as the active one. active_ and
    // old_ are written without mu_ here because no other thread knows the instance before Init
    // starts the pass.
    auto created = inst->CreateIndex(r.Language, r.ID);
    if (!created) return Fail(created.error());
    inst->active_ = std::move(*created);
  }

  // StartPassLocked expects this lock. The thread keeps a plain pointer to the instance, which
  // stays valid when the unique_ptr is returned, since the object itself does not move.
  std::lock_guard lock(inst->change_mu_);
  inst->StartPassLocked();
  return inst;
}

std::string Instance::Analyzer() const {
  std::lock_guard lock(mu_);
  return std::string(analysis::AnalyzerNameForLanguage(active_.language));
}

std::string Instance::Language() const {
  std::lock_guard lock(mu_);
  return std::string(analysis::GetLanguageByLang(active_.language));
}

std::string Instance::LanguageCode() const {
  std::lock_guard lock(mu_);
  return active_.language;
}

// Returns a shared pointer, so the index object lives on even if it is replaced a moment later. It
// may be closed by then, so callers must expect kIndexClosed, and after CloseIndex the pointer is
// null.
std::shared_ptr<EmailIndex> Instance::ActiveIndex() const {
  std::lock_guard lock(mu_);
  return active_.index;
}

std::int64_t Instance::ActiveID() const {
  std::lock_guard lock(mu_);
  return active_.id;
}

// The numbers come out in ascending order, because old_ is a map keyed by row number.
std::vector<std::int64_t> Instance::DrainingIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::int64_t> ids;
  for (const auto& [id, old] : old_) ids.push_back(id);
  return ids;
}

// All documents are checked before the first is written, so one bad identifier or one document
// that is not an object refuses the whole batch and leaves the index unchanged.
Status Instance::BatchUpdate(const DocMap& docs) {
  if (docs.empty()) return Ok();
  // The index stamps every document with the current MappingVersion; only a document that
  // brings a MappingVersion of its own is copied, to overwrite it.
  std::vector<EmailIndex::DocRef> batch;
  // batch holds pointers to these copies. A list never moves its elements as it grows, whereas a
  // vector could reallocate and leave the earlier pointers dangling.
  std::list<json> stamped;
  batch.reserve(docs.size());
  for (const auto& [id, doc] : docs) {
    if (!StringToHUID(id).second) {
      return Fail("failed in batch updating docs: invalid document id: {}", logger::Esc{id});
    }
    if (!doc.is_object()) {
      return Fail("failed in batch updating docs: document is not an object: {}", id);
    }
    if (doc.contains("MappingVersion")) {
      json& copy = stamped.emplace_back(doc);
      copy["MappingVersion"] = kMappingVersion;
      batch.push_back({id, &copy});
    } else {
      batch.push_back({id, &doc});
    }
  }
  // A batch that loses the race with a language change finds its index closed after it was
  // drained; it then goes to the index that replaced it.
  for (int attempt = 0;; ++attempt) {
    auto index = ActiveIndex();
    if (!index) return Fail(std::string(kIndexClosed));
    auto s = index->Index(batch);
    // Another try makes sense only if the active index has really changed, and at most three
    // follow the first. If the whole instance was closed, the next round finds a null index and
    // returns kIndexClosed.
    if (!s && s.error().Is(kIndexClosed) && attempt < 3 && ActiveIndex() != index) continue;
    if (!s) return Fail(s.error().Wrap("failed in batch updating docs"));
    return Ok();
  }
}

// A message may be in the active index, in an old one or in both, so the delete goes to every
// index. Empty identifiers are dropped first, and a list with nothing else in it succeeds without
// touching any index.
Status Instance::DeleteMessages(const std::vector<std::string>& ids) {
  std::vector<std::string> keep;
  for (const std::string& id : ids) {
    if (!id.empty()) keep.push_back(id);
  }
  if (keep.empty()) return Ok();
  std::vector<std::shared_ptr<EmailIndex>> targets;
  {
    std::lock_guard lock(mu_);
    if (!active_.index) return Fail(std::string(kIndexClosed));
    targets.push_back(active_.index);
    for (const auto& [id, old] : old_) targets.push_back(old.index);
    // Recorded before the deletes below and under the same lock as the list of targets. The pass
    // may already have read one of these messages from an old index; it looks here before
    // queueing, and without the entry the deleted message would come back.
    if (!old_.empty()) deleted_while_draining_.insert(keep.begin(), keep.end());
  }
  Status result = Ok();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto s = targets[i]->Delete(keep);
    // An old index closed meanwhile has nothing left to delete.
    if (!s && (i == 0 || !s.error().Is(kIndexClosed)) && result) result = s;
  }
  return result;
}

// There are three ways through: the analyzer stays the same and only the language name changes, an
// index of the wanted language is still draining and is made active again, or a new index is
// built. change_mu_ is held throughout, so two changes cannot interleave, while searches and
// updates carry on because mu_ is held only for short copies and swaps.
Status Instance::ChangeIndexAnalyzer(std::string_view language) {
  std::lock_guard change(change_mu_);
  if (closed_) return Fail(std::string(kIndexClosed));
  const std::string analyzer(analysis::AnalyzerNameForLanguage(language));

  ActiveIndexState current;
  std::int64_t draining_id = 0;
  OldIndex draining;
  {
    // After this copy active_ cannot change, since replacing it takes change_mu_. old_ can still
    // shrink, because the pass removes the indexes it has finished with.
    std::lock_guard lock(mu_);
    current = active_;
    for (const auto& [id, old] : old_) {
      if (old.language == language) {
        draining_id = id;
        draining = old;
      }
    }
  }

  // Languages can share an analyzer. The stored terms are then already right, so the row and the
  // name in memory are updated and no document is queued again.
  if (analyzer == current.analyzer) {
    if (language == current.language) return Ok();
    if (auto s = rows_->UpdateLanguage(current.id, language); !s) return s;
    std::lock_guard lock(mu_);
    active_.language = std::string(language);
    logger::Info("[FTS] Renamed the language of index {} to {}", current.id, logger::Esc{language});
    return Ok();
  }

  // Going from language A to B and soon back to A ends here: the index for A still holds what was
  // not drained, so it becomes active again and the index for B is drained into it through the
  // queue.
  if (draining_id != 0) {
    // The pass may be draining exactly this index: it stops before the index changes hands.
    StopPassLocked();
    // If the rows cannot be swapped, nothing in memory has changed yet. The pass was stopped
    // above, so it has to be started again before the error is returned.
    if (auto s = rows_->SwapActive(draining_id, current.id); !s) {
      StartPassLocked();
      return s;
    }
    {
      // All three changes happen under one lock, so no reader sees an index as both active and
      // old, or the replaced one in neither place.
      std::lock_guard lock(mu_);
      old_.erase(draining_id);
      old_[current.id] = OldIndex{current.language, current.index};
      active_ = ActiveIndexState{draining_id, std::string(language), analyzer, draining.index};
    }
    logger::Info("[FTS] Reactivated index {} for language {}", draining_id, logger::Esc{language});
    StartPassLocked();
    return Ok();
  }

  // Creating the index can take a while and runs without mu_. Until the swap below, searches and
  // updates keep using the current index, and a running pass keeps draining.
  auto created = CreateIndex(language, current.id);
  if (!created) return Fail(created.error());
  const std::int64_t new_id = created->id;
  {
    std::lock_guard lock(mu_);
    old_[current.id] = OldIndex{current.language, current.index};
    active_ = std::move(*created);
  }
  logger::Info("[FTS] Created index {} for language {}; re-indexing the documents of index {}",
               new_id, logger::Esc{language}, current.id);
  // A running pass works through a copy of old_ made when it started, so it would not see the
  // index just added. Restarting it makes a new copy, and documents already moved are gone from
  // the old indexes, so no work is repeated.
  StopPassLocked();
  StartPassLocked();
  return Ok();
}

// The caller holds change_mu_ and has stopped any earlier pass. The new thread starts before the
// assignment joins the one it replaces, so without that stop two passes would drain the same
// indexes side by side.
void Instance::StartPassLocked() {
  pass_ = std::jthread([this](std::stop_token stop) { EnqueueOldIndexData(stop); });
}

// Joining while change_mu_ is held cannot deadlock, because the pass never takes that lock. It
// does take mu_, so mu_ must not be held here. The pass looks at the stop request between
// documents, so the wait is usually short.
void Instance::StopPassLocked() {
  if (!pass_.joinable()) return;
  pass_.request_stop();
  pass_.join();
}

// Waits for the pass to finish by itself, without a stop request. change_mu_ stays locked
// meanwhile, so a language change or a close waits too. Afterwards pass_ is no longer joinable,
// which StopPassLocked accepts.
void Instance::WaitForReenqueue() {
  std::lock_guard change(change_mu_);
  if (pass_.joinable()) pass_.join();
}

// The pass is stopped first so that it does not use an index being closed. The indexes are then
// taken out under mu_ and closed without it. A failure on an old index is only logged, while one
// on the active index is returned.
Status Instance::CloseIndex() {
  std::lock_guard change(change_mu_);
  if (closed_) return Ok();
  closed_ = true;
  StopPassLocked();
  ActiveIndexState active;
  std::map<std::int64_t, OldIndex> old;
  {
    std::lock_guard lock(mu_);
    // Leaves a null index behind, which is how the other methods recognise a closed instance and
    // answer with kIndexClosed.
    active = std::exchange(active_, ActiveIndexState{});
    old.swap(old_);
  }
  for (auto& [id, o] : old) {
    if (auto s = o.index->Close(); !s) {
      logger::Warn("[FTS] failed in closing fts index: {}, {}", o.language, s.error());
    }
  }
  if (active.index) {
    if (auto s = active.index->Close(); !s) {
      return Fail(s.error().Wrap("failed in closing FTS index"));
    }
  }
  return Ok();
}

// Covers the active index only; documents still waiting in old indexes show up in Progress.
Result<fts::Stats> Instance::Stats() {
  auto index = ActiveIndex();
  if (!index) return Fail(std::string(kIndexClosed));
  auto count = index->DocCount();
  if (!count) return Fail(count.error());
  const DiskUsage usage = DirectoryUsage(index->dir());
  return fts::Stats{*count, usage.bytes, usage.files};
}

// The counts are taken one after another and not under a common lock. A document that moves
// between them can be counted twice or missed, so the numbers are approximate while the pass runs.
Result<ReindexProgress> Instance::Progress() {
  std::shared_ptr<EmailIndex> active;
  std::vector<std::shared_ptr<EmailIndex>> old;
  {
    std::lock_guard lock(mu_);
    active = active_.index;
    for (const auto& [id, o] : old_) old.push_back(o.index);
  }
  if (!active) return Fail(std::string(kIndexClosed));
  auto count = active->DocCount();
  if (!count) return Fail(count.error());
  ReindexProgress p;
  p.Indexed = *count;
  p.Draining = !old.empty();
  for (const auto& index : old) {
    // An old index that was drained and closed since the copy cannot be counted any more. It adds
    // nothing, and the call does not fail because of it.
    if (auto n = index->DocCount(); n) p.Remaining += *n;
  }
  auto queued = queue_.CountPending();
  if (!queued) return Fail(queued.error());
  // A negative count is raised to 0 before the cast, since -1 would otherwise become
  // 18446744073709551615.
  p.Queued = static_cast<std::uint64_t>(std::max<std::int64_t>(*queued, 0));
  return p;
}

Result<SearchResult> Instance::Search(const SearchRequest& request) {
  for (int attempt = 0;; ++attempt) {
    auto index = ActiveIndex();
    if (!index) return Fail(std::string(kIndexClosed));
    auto result = index->Search(request);
    // The index was swapped out and closed under this search: ask its successor.
    if (!result && result.error().Is(kIndexClosed) && attempt < 3 && ActiveIndex() != index) {
      continue;
    }
    return result;
  }
}

Result<SearchResultMessages> Instance::SearchMessages(std::string_view owner,
                                                      forms::SearchForm& form) {
  // The namespace is spelled out because the bare name would find this member function instead of
  // the free one. The same holds for the wrappers that follow.
  return index::SearchMessages(SearcherOf(*this), owner, form, options_.search);
}

Result<std::uint64_t> Instance::CountMatchedMessages(std::string_view owner,
                                                     forms::SearchForm& form) {
  return index::CountMatchedMessages(SearcherOf(*this), owner, form, options_.search);
}

Result<std::vector<std::string>> Instance::MatchedHUIDs(std::string_view owner,
                                                        forms::SearchForm& form) {
  return index::MatchedHUIDs(SearcherOf(*this), owner, form, options_.search);
}

Result<SearchResultMessages> Instance::LatestMessages(std::string_view owner, std::int64_t page,
                                                      std::int64_t limit) {
  return index::LatestMessages(SearcherOf(*this), owner, page, limit, options_.search);
}

Result<SearchResultMessages> Instance::LatestMessagesInDomain(std::string_view domain,
                                                              std::int64_t limit,
                                                              std::int64_t page) {
  // The limit comes before the page here and in SearchMessagesWithParticipant, but LatestMessages
  // takes the page first. Both are 64-bit integers, so the compiler does not notice when they are
  // swapped.
  return index::LatestMessagesInDomain(SearcherOf(*this), domain, limit, page, options_.search);
}

Result<SearchResultMessages> Instance::SearchMessagesWithParticipant(std::string_view address,
                                                                     std::int64_t limit,
                                                                     std::int64_t page) {
  return index::SearchMessagesWithParticipant(SearcherOf(*this), address, limit, page,
                                              options_.search);
}

Result<SearchResultMessageBriefInfo> Instance::GetMessageBriefInfo(std::string_view huid,
                                                                   std::string_view owner,
                                                                   std::string_view keyword) {
  return index::GetMessageBriefInfo(SearcherOf(*this), huid, owner, keyword, options_.search);
}

Result<MessageHeaders> Instance::GetMessageHeaders(std::string_view huid) {
  return index::GetMessageHeaders(SearcherOf(*this), huid, options_.search);
}

Result<SearchResultAttachment> Instance::GetAttachmentInfo(std::string_view huid, AUID auid,
                                                           std::string_view owner) {
  return index::GetAttachmentInfo(SearcherOf(*this), huid, auid, owner, options_.search);
}

Result<std::vector<std::string>> Instance::FilterOwnedHUIDs(std::string_view owner,
                                                            const std::vector<std::string>& huids) {
  return index::FilterOwnedHUIDs(SearcherOf(*this), owner, huids, options_.search);
}

Result<bool> Instance::IsParticipant(std::string_view owner, std::string_view huid) {
  return index::IsParticipant(SearcherOf(*this), owner, huid, options_.search);
}

Result<ThreadedMessages> Instance::GetThreadedMessages(std::string_view owner,
                                                       const std::vector<std::string>& hashes) {
  // Unlike the wrappers above, this one passes no search options.
  return index::GetThreadedMessages(SearcherOf(*this), owner, hashes);
}

// Body of the pass thread. It works on a copy of old_, because mu_ must stay free for searches
// during a long drain and because DrainOne removes finished indexes from old_ itself.
void Instance::EnqueueOldIndexData(std::stop_token stop) {
  std::map<std::int64_t, OldIndex> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = old_;
  }
  for (const auto& [id, old] : snapshot) {
    if (stop.stop_requested()) return;
    DrainOne(stop, id, old);
  }
  std::lock_guard lock(mu_);
  // Identifiers of deleted messages are needed as long as any old index could still bring one
  // back. A pass that was stopped or that left an index behind therefore keeps them for the next
  // one.
  if (old_.empty()) deleted_while_draining_.clear();
}

bool Instance::DeletedWhileDraining(const std::string& id) const {
  std::lock_guard lock(mu_);
  return deleted_while_draining_.contains(id);
}

// Each round reads a batch from the start, queues it and deletes it from the index, so the next
// search returns what is left and no offset has to be kept. The loop ends on a stop request, on an
// error, or when the index is empty and has been closed.
void Instance::DrainOne(std::stop_token& stop, std::int64_t id, const OldIndex& old) {
  std::uint64_t moved = 0;
  while (!stop.stop_requested()) {
    auto count = old.index->DocCount();
    if (!count) return MarkFailed(id, old, count.error());
    if (*count == 0) {
      // Closing decides atomically against late batches; one that got in first is drained too.
      auto closed = old.index->CloseIfEmpty();
      if (!closed) return MarkFailed(id, old, closed.error());
      // The index was not closed because documents arrived after the count above, so another round
      // picks them up.
      if (!*closed) continue;
      logger::Info("[FTS] Re-enqueued {} documents of index {} ({})", moved, id,
                   logger::Esc{old.language});
      return ClearRowAndIndex(id, old);
    }

    SearchRequest request;
    request.query = Query::MatchAll();
    request.size = kReenqueueBatchSize;
    // All stored fields are read, since the queued document has to be rebuilt from them. They come
    // back under dotted names, a form the index accepts again.
    request.fields = {"*"};
    request.compute_scores = false;
    auto found = old.index->Search(request);
    if (!found) return MarkFailed(id, old, found.error());

    std::vector<std::string> enqueued;
    // A Status is true on success, so despite its name this variable tests true as long as nothing
    // has gone wrong.
    Status failed = Ok();
    for (const Hit& hit : found->hits) {
      // Leaving the loop here is not an error. The documents queued so far are still deleted
      // below, and then the outer loop sees the same request and ends.
      if (stop.stop_requested()) break;
      if (DeletedWhileDraining(hit.id)) {
        enqueued.push_back(hit.id);  // only to be deleted below
        continue;
      }
      auto [huid, ok] = StringToHUID(hit.id);
      if (!ok) {
        failed = Fail("invalid document id: {}", logger::Esc{hit.id});
        break;
      }
      // Malformed UTF-8 is replaced here. The default handler would throw, and an exception
      // leaving the thread function would end the process.
      const std::string doc = hit.fields.dump(-1, ' ', false, json::error_handler_t::replace);
      if (auto s = queue_.Enqueue(huid, doc); !s) {
        failed = s;
        break;
      }
      enqueued.push_back(hit.id);
    }
    // What reached the queue leaves the old index even when the round stops early, so that
    // the next pass does not queue it again.
    if (auto s = old.index->Delete(enqueued); !s && failed) failed = s;
    // Also counts messages that were deleted meanwhile and not queued, so the number in the log
    // can be higher than the number of queued documents.
    moved += enqueued.size();
    if (!failed) return MarkFailed(id, old, failed.error());
  }
}

// Gives up on an old index: the error goes into its row, and the index is closed and taken out of
// old_. Its directory and the documents in it stay on disk. Failures on the way are logged, and
// the remaining steps still run.
void Instance::MarkFailed(std::int64_t id, const OldIndex& old, const Error& error) {
  logger::Error("[FTS] failed in re-enqueueing documents of index {} ({}): {}", id,
                logger::Esc{old.language}, error);
  if (auto s = rows_->MarkError(id, error.message()); !s) {
    logger::Error("[FTS] failed in updating mapping setting: {}", s.error());
  }
  if (auto s = old.index->Close(); !s) {
    logger::Error("[FTS] failed in closing fts index: {}, {}", logger::Esc{old.language},
                  s.error());
  }
  ForgetOld(id, old.index);
}

// The row goes before the directory. If the process stops in between, a directory without a row is
// left, which CreateIndex removes when it needs that name. The other order could leave a row whose
// index cannot be opened, and Init fails on such a row.
void Instance::ClearRowAndIndex(std::int64_t id, const OldIndex& old) {
  auto deleted = rows_->Delete(id);
  if (!deleted) logger::Error("[FTS] failed in deleting mapping setting: {}", deleted.error());
  if (auto s = old.index->Close(); !s) {
    logger::Error("[FTS] failed to closed fts index: {}", s.error());
  }
  // With its row still there the next start opens the directory again, so it stays.
  if (deleted) {
    if (auto s = RemoveTree(old.index->dir()); !s) {
      logger::Error("[FTS] failed to removed fts index: {}", s.error());
    }
  }
  ForgetOld(id, old.index);
}

void Instance::ForgetOld(std::int64_t id, const std::shared_ptr<EmailIndex>& index) {
  std::lock_guard lock(mu_);
  auto it = old_.find(id);
  // The entry is erased only if it still holds the very index the pass worked on. A missing entry,
  // or one that refers to another index, is left as it is.
  if (it != old_.end() && it->second.index == index) old_.erase(it);
}

Result<std::unique_ptr<Instance>> InitInstance(InstanceOptions options, backends::CoreBackend& core,
                                               backends::FTSDocQueueBackend& queue) {
  return Instance::Init(std::move(options), NewCoreMappingRows(core), queue);
}

}  // namespace korvid::fts::index
