/*
 * Keeps one Xapian database together with its field mapping, storing JSON documents in it and
 * answering queries with pages of hits. Writes take the write lock and run as one transaction each
 * on the single writer, while counts and searches borrow a reader from the idle pool through a
 * lease that hands it back. A search compiles its query tree against the mapping, expands
 * wildcards from the database's term list, runs the match and rebuilds fields and word locations
 * from the stored JSON. Term lists kept for wildcards are shared between searches and tied to a
 * database revision. Closing ends the writer first and the pool second; from then on writes and
 * new readers are refused.
 */
#include "internal/fts/index/index.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include "internal/fts/analysis/analysis.h"

namespace korvid::fts::index {
namespace {

using json = nlohmann::json;

// Written at creation and read at every opening. With another key, existing databases would seem
// to record no mapping and would open with the one built from the fallback analyzer.
constexpr std::string_view kMappingKey = "korvid.mapping";
// Idle readers kept per index; more may be open while many searches run at once.
constexpr std::size_t kMaxIdleReaders = 8;
// A search overtaken by commits this often in a row gives up. The writer keeps only the
// revision before its last commit readable, so on a loaded machine a slow search can be
// overtaken several times while the indexing loop commits batch after batch.
constexpr int kSearchAttempts = 20;
// A wildcard matching more terms than this is refused rather than run.
constexpr std::size_t kMaxWildcardTerms = 100000;
// A field whose terms take more bytes than this is never kept in memory for wildcards.
constexpr std::size_t kMaxFieldTermBytes = 8 << 20;

std::string XapianMessage(const Xapian::Error& e) { return e.get_description(); }

// Length of the UTF-8 sequence that starts with byte `c` (1 for stray bytes).
std::size_t CharLen(unsigned char c) {
  // The highest lead bytes are tested first because each threshold also covers the ones above it:
  // 0xE2 must give 3 before the test for 2 sees it. Continuation bytes (0x80 to 0xBF) fall through
  // to 1.
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// Glob match of `text` against `pattern`: '*' any run of characters, '?' one character.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  // The last star seen and the text position where its run currently ends. On a mismatch the star
  // swallows one more character and matching resumes behind it. With "*ab" on "aab", the first "a"
  // matches, "b" fails on the second "a", the star takes the first "a", and the rest then matches.
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = p++;
      star_t = t;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      // Steps over a whole character, so '?' matches "ü" once and not half of it. A truncated
      // sequence at the end may carry t past the text, which simply ends the loop.
      t += CharLen(static_cast<unsigned char>(text[t]));
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      star_t += CharLen(static_cast<unsigned char>(text[star_t]));
      t = star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over after the text is used up is accepted only if it was all stars: "a*" matches
  // "a", "a?" does not.
  return p == pattern.size();
}

// The operator takes effect from two terms on. OP_OR adds up the weights of the terms, OP_SYNONYM
// weighs them together as if they were one term.
Xapian::Query OrOf(const std::vector<std::string>& terms, Xapian::Query::op op) {
  if (terms.empty()) return Xapian::Query::MatchNothing;
  if (terms.size() == 1) return Xapian::Query(terms.front());
  return Xapian::Query(op, terms.begin(), terms.end());
}

// An empty list matches nothing under OP_AND as well, so a conjunction without children finds no
// document.
Xapian::Query Combine(Xapian::Query::op op, const std::vector<Xapian::Query>& qs) {
  if (qs.empty()) return Xapian::Query::MatchNothing;
  if (qs.size() == 1) return qs.front();
  return Xapian::Query(op, qs.begin(), qs.end());
}

bool IsTextual(FieldKind k) { return k == FieldKind::kKeyword || k == FieldKind::kText; }

}  // namespace

// An error while walking ends the loop, and the sums reached so far are returned.
DiskUsage DirectoryUsage(const std::string& dir) {
  DiskUsage usage;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Errors on a single file get their own code: the loop condition tests `ec`, so a file that
    // vanishes during the walk is skipped without ending it.
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    const auto size = it->file_size(fec);
    if (fec) continue;
    usage.bytes += size;
    ++usage.files;
  }
  return usage;
}

EmailIndex::EmailIndex(std::string dir, std::string name, IndexMapping mapping,
                       std::optional<Xapian::WritableDatabase> writer)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      mapping_(std::move(mapping)),
      writer_(std::move(writer)) {}

// The result is dropped because a destructor cannot report it; a caller that needs to know calls
// Close() first, after which this call finds nothing left to close.
EmailIndex::~EmailIndex() { (void)Close(); }

Result<std::shared_ptr<EmailIndex>> EmailIndex::Create(const std::string& dir, std::string name,
                                                       const IndexMapping& mapping) {
  try {
    // DB_CREATE fails when a database already exists in the directory, so an existing index is not
    // overwritten.
    Xapian::WritableDatabase db(dir, Xapian::DB_CREATE);
    db.set_metadata(std::string(kMappingKey), mapping.ToJSON());
    // Makes the mapping durable before the index is handed out, so that a reader opening the
    // directory finds it.
    db.commit();
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<EmailIndex>(
        new EmailIndex(dir, std::move(name), mapping, std::move(db)));
  } catch (const Xapian::Error& e) {
    return Fail("failed in creating fts index {}: {}", dir, XapianMessage(e));
  }
}

Status EmailIndex::CreateEmpty(const std::string& dir, const IndexMapping& mapping) {
  try {
    Xapian::WritableDatabase db(dir, Xapian::DB_CREATE);
    db.set_metadata(std::string(kMappingKey), mapping.ToJSON());
    db.commit();
    // Closing releases Xapian's write lock, so the directory can then be opened by a writer.
    db.close();
    return Ok();
  } catch (const Xapian::Error& e) {
    return Fail("failed in creating fts index {}: {}", dir, XapianMessage(e));
  }
}

Result<std::shared_ptr<EmailIndex>> EmailIndex::Open(const std::string& dir, std::string name,
                                                     std::string_view fallback_analyzer) {
  try {
    Xapian::WritableDatabase db(dir, Xapian::DB_OPEN);
    const std::string recorded = db.get_metadata(std::string(kMappingKey));
    // Xapian returns an empty string for metadata that was never set, which is how a database
    // without a recorded mapping is told apart.
    auto mapping = recorded.empty() ? IndexMappingForEmail(fallback_analyzer)
                                    : IndexMapping::FromJSON(recorded);
    if (!mapping) return Fail(mapping.error().Wrap("failed in opening fts index " + dir));
    return std::shared_ptr<EmailIndex>(
        new EmailIndex(dir, std::move(name), std::move(*mapping), std::move(db)));
  } catch (const Xapian::Error& e) {
    return Fail("failed in opening fts index {}: {}", dir, XapianMessage(e));
  }
}

Result<std::shared_ptr<EmailIndex>> EmailIndex::OpenReadOnly(const std::string& dir,
                                                             std::string name,
                                                             std::string_view fallback_analyzer) {
  try {
    auto db = std::make_unique<Xapian::Database>(dir);
    const std::string recorded = db->get_metadata(std::string(kMappingKey));
    auto mapping = recorded.empty() ? IndexMappingForEmail(fallback_analyzer)
                                    : IndexMapping::FromJSON(recorded);
    if (!mapping) return Fail(mapping.error().Wrap("failed in opening fts index " + dir));
    std::shared_ptr<EmailIndex> index(
        new EmailIndex(dir, std::move(name), std::move(*mapping), std::nullopt));
    // The reader that served to read the mapping becomes the first idle one, so the first search
    // need not open the database again.
    index->ReturnReader(std::move(db));
    return index;
  } catch (const Xapian::Error& e) {
    return Fail("failed in opening fts index {}: {}", dir, XapianMessage(e));
  }
}

// The answer may be outdated as soon as the lock is released; Index() and Delete() therefore check
// again under their own lock.
bool EmailIndex::closed() const {
  std::lock_guard lock(write_mu_);
  return closed_;
}

Status EmailIndex::Index(const std::vector<std::pair<std::string, json>>& docs) {
  std::vector<DocRef> refs;
  refs.reserve(docs.size());
  // The references point into `docs`, which outlives the nested call.
  for (const auto& [id, doc] : docs) refs.push_back({id, &doc});
  return Index(refs);
}

Status EmailIndex::Index(std::span<const DocRef> docs) {
  // Checked before the lock is taken, so a bad document fails the batch without holding up other
  // writers and with no transaction to undo.
  for (const auto& [id, doc] : docs) {
    if (auto s = IndexMapping::CheckDocument(id, *doc); !s) return s;
  }
  std::lock_guard lock(write_mu_);
  // Asked before the writer is tested: closing also empties `writer_`, so the other order would
  // report a closed index as read-only.
  if (closed_) return Fail(std::string(kIndexClosed));
  if (!writer_) return Fail(std::string(kIndexReadOnly));
  auto cancel = [&] {
    try {
      writer_->cancel_transaction();
    } catch (const Xapian::Error&) {
      // No transaction was open, or the database is unusable; the caller's error says why.
    }
  };
  try {
    // A flushed transaction: once commit_transaction() returns, the batch is on disk and readers
    // see it when they reopen.
    writer_->begin_transaction(true);
    // Each document goes to the writer as soon as it is built, while its terms are still in
    // the CPU's caches; a batch of built documents would be read back from memory. A document
    // that cannot be built cancels the transaction, so the batch still lands whole or not at
    // all.
    std::string id_term;
    for (const auto& [id, doc] : docs) {
      auto xdoc = mapping_.BuildDocument(id, *doc);
      if (!xdoc) {
        cancel();
        return Fail(xdoc.error());
      }
      id_term.assign(kIDTermPrefix).append(id);
      // The identifier term serves as the key: a document carrying it is replaced, otherwise one
      // is added. This relies on the built document carrying that term itself; Delete() and
      // queries by identifier look for the same term.
      writer_->replace_document(id_term, *xdoc);
    }
    writer_->commit_transaction();
    return Ok();
  } catch (const Xapian::Error& e) {
    cancel();
    return Fail("failed in indexing documents: {}", XapianMessage(e));
  }
}

Status EmailIndex::Delete(const std::vector<std::string>& ids) {
  std::lock_guard lock(write_mu_);
  if (closed_) return Fail(std::string(kIndexClosed));
  if (!writer_) return Fail(std::string(kIndexReadOnly));
  try {
    writer_->begin_transaction(true);
    for (const std::string& id : ids) {
      // An empty identifier is passed over because its term would be the bare prefix. Deleting by
      // a term that no document has changes nothing.
      if (!id.empty()) writer_->delete_document(std::string(kIDTermPrefix) + id);
    }
    writer_->commit_transaction();
    return Ok();
  } catch (const Xapian::Error& e) {
    try {
      writer_->cancel_transaction();
    } catch (const Xapian::Error&) {
    }
    return Fail("failed in deleting documents: {}", XapianMessage(e));
  }
}

Result<bool> EmailIndex::CloseIfEmpty() {
  {
    std::lock_guard lock(write_mu_);
    if (closed_) return true;
    if (!writer_) return Fail(std::string(kIndexReadOnly));
    try {
      // Counted under the lock that Index() holds for its whole batch, so no document can arrive
      // between the count and the close.
      if (writer_->get_doccount() != 0) return false;
      writer_->close();
    } catch (const Xapian::Error& e) {
      return Fail("failed in closing fts index {}: {}", dir_, XapianMessage(e));
    }
    writer_.reset();
    closed_ = true;
  }
  // Called after the scope above has released `write_mu_`, since Close() locks it again and the
  // mutex is not recursive. The writer is already gone, so what remains is closing the pool.
  if (auto s = Close(); !s) return Fail(s.error());
  return true;
}

Status EmailIndex::Close() {
  Status result = Ok();
  {
    std::lock_guard lock(write_mu_);
    if (!closed_ && writer_) {
      try {
        writer_->close();
      } catch (const Xapian::Error& e) {
        // The failure is kept for the caller while closing goes on: the index still becomes closed
        // and the idle readers are still released.
        result = Fail("failed in closing fts index {}: {}", dir_, XapianMessage(e));
      }
      writer_.reset();
    }
    closed_ = true;
  }
  std::vector<std::unique_ptr<Xapian::Database>> idle;
  {
    std::lock_guard lock(pool_mu_);
    // Readers in use at this moment are not in `idle_`; the flag makes ReturnReader() close them
    // when they come back.
    pool_closed_ = true;
    // Taken out under the lock and closed after it, so that closing files does not block threads
    // at the pool.
    idle.swap(idle_);
  }
  for (auto& db : idle) {
    try {
      db->close();
    } catch (const Xapian::Error&) {
      // A reader has nothing to lose on close.
    }
  }
  return result;
}

Result<std::unique_ptr<Xapian::Database>> EmailIndex::TakeReader() {
  {
    std::lock_guard lock(pool_mu_);
    if (pool_closed_) return Fail(std::string(kIndexClosed));
    if (!idle_.empty()) {
      // A pooled reader still shows the revision it last opened, so the callers reopen it before
      // use.
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return db;
    }
  }
  try {
    // Opened outside the lock and without a limit on how many are in use; the limit applies when
    // readers come back.
    return std::make_unique<Xapian::Database>(dir_);
  } catch (const Xapian::Error& e) {
    return Fail("failed in opening fts index {}: {}", dir_, XapianMessage(e));
  }
}

void EmailIndex::ReturnReader(std::unique_ptr<Xapian::Database> db) {
  {
    std::lock_guard lock(pool_mu_);
    // With an empty pool and 12 searches running at once, the first 8 readers to return are kept
    // and the other 4 are closed.
    if (!pool_closed_ && idle_.size() < kMaxIdleReaders) {
      idle_.push_back(std::move(db));
      return;
    }
  }
  try {
    db->close();
  } catch (const Xapian::Error&) {
  }
}

// Hands a pooled reader to one search and back to the pool afterwards.
class EmailIndex::ReaderLease {
 public:
  // The lease owns the reader but just borrows the index, which must outlive it.
  ReaderLease(EmailIndex* index, std::unique_ptr<Xapian::Database> db)
      : index_(index), db_(std::move(db)) {}
  ~ReaderLease() {
    // The pointer is null after Discard(), in which case nothing goes back to the pool.
    if (db_) index_->ReturnReader(std::move(db_));
  }
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  Xapian::Database& db() { return *db_; }
  // A reader that failed in an unknown way is not reused.
  void Discard() { db_.reset(); }

 private:
  EmailIndex* index_;
  std::unique_ptr<Xapian::Database> db_;
};

Result<std::uint64_t> EmailIndex::DocCount() {
  auto db = TakeReader();
  if (!db) return Fail(db.error());
  ReaderLease lease(this, std::move(*db));
  try {
    // Moves the reader to the latest commit; without it a pooled reader would go on counting an
    // older state.
    lease.db().reopen();
    return static_cast<std::uint64_t>(lease.db().get_doccount());
  } catch (const Xapian::Error& e) {
    lease.Discard();
    return Fail("failed in counting documents of {}: {}", dir_, XapianMessage(e));
  }
}

Result<SearchResult> EmailIndex::Search(const SearchRequest& request) {
  auto db = TakeReader();
  if (!db) return Fail(db.error());
  ReaderLease lease(this, std::move(*db));
  std::string last_error;
  for (int attempt = 0; attempt < kSearchAttempts; ++attempt) {
    try {
      lease.db().reopen();
      // Fetching the hits happens inside the try block as well, because a commit can overtake the
      // reader at that stage too. Each attempt builds its result from scratch, so no hits of two
      // revisions are mixed.
      return SearchOn(lease.db(), request);
    } catch (const Xapian::DatabaseModifiedError& e) {
      last_error = XapianMessage(e);  // overtaken by commits: reopen and run again
    } catch (const Xapian::Error& e) {
      // This handler has to follow the one for DatabaseModifiedError, which derives from
      // Xapian::Error and would otherwise never be retried.
      lease.Discard();
      return Fail("failed in searching {}: {}", dir_, XapianMessage(e));
    } catch (const std::exception& e) {
      return Fail("failed in searching {}: {}", dir_, e.what());
    }
  }
  // Each attempt was overtaken. The reader is not discarded, since reopening it is enough for the
  // next search.
  return Fail("failed in searching {}: {}", dir_, last_error);
}

// Works in stages: kinds that need no field are translated first, recursing into their children,
// then the field is looked up and the remaining kinds are built on its prefix or value slot. A
// query on a field the mapping does not know matches nothing and is no error. The first child that
// fails ends the whole compilation.
Result<Xapian::Query> EmailIndex::Compile(Xapian::Database& db, const Query& q) {
  using K = Query::Kind;
  switch (q.kind()) {
    case K::kMatchAll:
      return Xapian::Query::MatchAll;
    case K::kMatchNone:
      return Xapian::Query::MatchNothing;
    case K::kDocIDs: {
      std::vector<std::string> terms;
      for (const std::string& id : q.ids()) {
        if (!id.empty()) terms.push_back(std::string(kIDTermPrefix) + id);
      }
      return OrOf(terms, Xapian::Query::OP_OR);
    }
    case K::kConjunction:
    case K::kDisjunction: {
      std::vector<Xapian::Query> parts;
      for (const Query& c : q.children()) {
        auto x = Compile(db, c);
        if (!x) return x;
        parts.push_back(std::move(*x));
      }
      return Combine(q.kind() == K::kConjunction ? Xapian::Query::OP_AND : Xapian::Query::OP_OR,
                     parts);
    }
    case K::kBoolean: {
      std::vector<Xapian::Query> must, should, must_not;
      for (auto [src, dst] : {std::pair{&q.children(), &must}, std::pair{&q.should(), &should},
                              std::pair{&q.must_not(), &must_not}}) {
        for (const Query& c : *src) {
          auto x = Compile(db, c);
          if (!x) return x;
          dst->push_back(std::move(*x));
        }
      }
      // With exclusions alone there is nothing to subtract from, so every document becomes the
      // base. A boolean query with no clauses at all matches nothing.
      if (must.empty() && should.empty()) {
        if (must_not.empty()) return Xapian::Query::MatchNothing;
        must.push_back(Xapian::Query::MatchAll);
      }
      // The optional clauses join the required ones as a single group, so at least one of them has
      // to match: must {a} with should {b, c} becomes a AND (b OR c).
      if (!should.empty()) must.push_back(Combine(Xapian::Query::OP_OR, should));
      Xapian::Query out = Combine(Xapian::Query::OP_AND, must);
      if (!must_not.empty()) {
        out =
            Xapian::Query(Xapian::Query::OP_AND_NOT, out, Combine(Xapian::Query::OP_OR, must_not));
      }
      return out;
    }
    default:
      break;
  }

  std::optional<FieldSpec> field = mapping_.Field(q.field());
  if (!field) return Xapian::Query::MatchNothing;

  switch (q.kind()) {
    case K::kMatch:
    case K::kTerm:
    case K::kPhrase:
      // Numbers are looked up by value slot and not by term, so equality becomes a range with the
      // same value at both ends. Text that is not a number matches nothing.
      if (field->kind == FieldKind::kNumber) {
        auto d = ScalarNumber(json(q.text()));
        if (!d || field->slot == Xapian::BAD_VALUENO) return Xapian::Query::MatchNothing;
        const std::string v = Xapian::sortable_serialise(*d);
        return Xapian::Query(Xapian::Query::OP_VALUE_RANGE, field->slot, v, v);
      }
      if (field->kind == FieldKind::kBoolean) {
        auto b = ScalarBool(json(q.text()));
        if (!b) return Xapian::Query::MatchNothing;
        return Xapian::Query(field->prefix + (*b ? "T" : "F"));
      }
      break;
    default:
      break;
  }

  switch (q.kind()) {
    case K::kTerm:
      // The text is taken as it stands, without analysis, so it has to equal the indexed form of
      // the term.
      return Xapian::Query(MakeTerm(field->prefix, q.text()));
    case K::kMatch: {
      const analysis::Analyzer* analyzer = &mapping_.AnalyzerOf(*field);
      if (!q.analyzer().empty()) {
        auto named = analysis::GetAnalyzer(q.analyzer());
        if (!named) return Fail(named.error());
        analyzer = *named;
      }
      std::vector<std::string> terms;
      for (const auto& t : analyzer->Analyze(q.text())) {
        std::string term = MakeTerm(field->prefix, t.term);
        // A word repeated in the query is used once and so does not count double in the score.
        if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(term);
      }
      return OrOf(terms, Xapian::Query::OP_OR);
    }
    case K::kPhrase: {
      auto tokens = mapping_.Analyze(*field, q.text());
      if (tokens.empty()) return Xapian::Query::MatchNothing;
      if (tokens.size() == 1) return Xapian::Query(MakeTerm(field->prefix, tokens[0].term));
      std::vector<Xapian::Query> terms;
      for (const auto& t : tokens) terms.emplace_back(MakeTerm(field->prefix, t.term));
      // The window is measured in word numbers and not in tokens. Positions 1, 2 and 4 give 4 - 1
      // + 1 = 4, leaving room for the skipped number 3; a window of 3 could not span them.
      const Xapian::termcount window = tokens.back().position - tokens.front().position + 1;
      return Xapian::Query(Xapian::Query::OP_PHRASE, terms.begin(), terms.end(), window);
    }
    case K::kWildcard: {
      if (!IsTextual(field->kind)) return Xapian::Query::MatchNothing;
      const std::string& pattern = q.text();
      // Splits the pattern into a literal head and the rest: "inv*.pdf" gives "inv" and "*.pdf".
      // The head narrows the terms to be read, so an early wildcard costs more.
      const std::size_t first_wild = pattern.find_first_of("*?");
      if (first_wild == std::string::npos) return Xapian::Query(MakeTerm(field->prefix, pattern));
      auto terms = ExpandWildcard(db, field->prefix, pattern.substr(0, first_wild),
                                  std::string_view(pattern).substr(first_wild), pattern);
      if (!terms) return Fail(terms.error());
      // As synonyms the matching terms are weighed together, so a rare term among them does not
      // lift a document above the others.
      return OrOf(*terms, Xapian::Query::OP_SYNONYM);
    }
    case K::kBool:
      if (field->kind != FieldKind::kBoolean && !field->dynamic) return Xapian::Query::MatchNothing;
      return Xapian::Query(field->prefix + (q.bool_value() ? "T" : "F"));
    case K::kNumericRange: {
      if (field->kind != FieldKind::kNumber || field->slot == Xapian::BAD_VALUENO) {
        return Xapian::Query::MatchNothing;
      }
      std::optional<double> lo = q.min(), hi = q.max();
      const double inf = std::numeric_limits<double>::infinity();
      // Xapian's value ranges include their ends, so an exclusive bound moves to the neighbouring
      // double: "above 5" becomes "at least the next double after 5".
      if (lo && !q.min_inclusive()) lo = std::nextafter(*lo, inf);
      if (hi && !q.max_inclusive()) hi = std::nextafter(*hi, -inf);
      if (lo && hi) {
        // Also catches ranges emptied by that step, such as above 5 and below 5.
        if (*lo > *hi) return Xapian::Query::MatchNothing;
        return Xapian::Query(Xapian::Query::OP_VALUE_RANGE, field->slot,
                             Xapian::sortable_serialise(*lo), Xapian::sortable_serialise(*hi));
      }
      if (lo) {
        return Xapian::Query(Xapian::Query::OP_VALUE_GE, field->slot,
                             Xapian::sortable_serialise(*lo));
      }
      if (hi) {
        return Xapian::Query(Xapian::Query::OP_VALUE_LE, field->slot,
                             Xapian::sortable_serialise(*hi));
      }
      return Xapian::Query(Xapian::Query::OP_VALUE_GE, field->slot,
                           Xapian::sortable_serialise(-inf));
    }
    default:
      return Xapian::Query::MatchNothing;
  }
}

Result<std::vector<std::string>> EmailIndex::ExpandWildcard(Xapian::Database& db,
                                                            const std::string& prefix,
                                                            const std::string& head,
                                                            std::string_view rest,
                                                            const std::string& pattern) {
  const std::string start = prefix + head;
  std::vector<std::string> terms;
  auto add = [&](const std::string& term) -> Status {
    // Cutting off `start` is valid because each loop below passes only terms that begin with it;
    // the glob then has just the rest to compare.
    if (!GlobMatch(rest, std::string_view(term).substr(start.size()))) return Ok();
    // Tested before adding, so exactly kMaxWildcardTerms matches are accepted and the next one
    // fails the query.
    if (terms.size() == kMaxWildcardTerms) {
      return Fail("wildcard {} matches more than {} terms", pattern, kMaxWildcardTerms);
    }
    terms.push_back(term);
    return Ok();
  };

  const Xapian::rev revision = db.get_revision();
  // Shared ownership keeps the list alive after the lock is released, even if another search
  // erases or replaces the entry meanwhile.
  std::shared_ptr<const std::vector<std::string>> cached;
  {
    std::lock_guard lock(terms_mu_);
    if (auto it = field_terms_.find(prefix); it != field_terms_.end()) {
      // Only a list of this reader's own revision is usable. A list from a later revision is left
      // in place for the searches that are further ahead, and this one reads the terms itself.
      if (it->second.revision == revision) {
        cached = it->second.terms;
      } else if (it->second.revision < revision) {
        field_terms_.erase(it);  // a commit overtook it
      }
    }
  }
  if (!cached && head.empty()) {
    // The whole field is read anyway: keep its terms for the wildcards until the next commit,
    // unless they are too many to hold.
    auto all = std::make_shared<std::vector<std::string>>();
    std::size_t bytes = 0;
    for (auto it = db.allterms_begin(prefix); it != db.allterms_end(prefix); ++it) {
      std::string term = *it;
      if (auto s = add(term); !s) return Fail(s.error());
      // Once the list has grown too large it is no longer collected, but the loop goes on, since
      // the matches of this query are still needed.
      if (!all) continue;
      bytes += term.size() + sizeof(std::string);
      if (bytes > kMaxFieldTermBytes) {
        all.reset();
      } else {
        all->push_back(std::move(term));
      }
    }
    if (all) {
      std::lock_guard lock(terms_mu_);
      auto& slot = field_terms_[prefix];
      // The lock was free while the terms were read, so another search may have stored a list by
      // now; one from a newer revision is kept.
      if (slot.revision <= revision) slot = FieldTerms{revision, std::move(all)};
    }
    return terms;
  }
  if (cached) {
    // The list is in byte order, as Xapian enumerates terms, so those beginning with `start` stand
    // together: the search jumps to the first and stops at the first that differs.
    for (auto it = std::lower_bound(cached->begin(), cached->end(), start);
         it != cached->end() && it->compare(0, start.size(), start) == 0; ++it) {
      if (auto s = add(*it); !s) return Fail(s.error());
    }
    return terms;
  }
  // With a literal head and no kept list, just the terms beginning with it are read. They are not
  // kept, being only part of the field.
  for (auto it = db.allterms_begin(start); it != db.allterms_end(start); ++it) {
    if (auto s = add(*it); !s) return Fail(s.error());
  }
  return terms;
}

Result<SearchResult> EmailIndex::SearchOn(Xapian::Database& db, const SearchRequest& request) {
  auto query = Compile(db, request.query);
  if (!query) return Fail(query.error());

  Xapian::Enquire enquire(db);
  enquire.set_query(*query);
  // Boolean weighting gives each document the weight 0 and spares the scoring; without a sort
  // field the hits then come in document number order.
  if (!request.compute_scores) enquire.set_weighting_scheme(Xapian::BoolWeight());
  if (!request.sort_field.empty()) {
    auto field = mapping_.Field(request.sort_field);
    // Sorting reads the value slot, which rules out other kinds of field and numbers without a
    // slot.
    if (!field || field->kind != FieldKind::kNumber || field->slot == Xapian::BAD_VALUENO) {
      return Fail("field is not sortable: {}", request.sort_field);
    }
    enquire.set_sort_by_value(field->slot, request.sort_descending);
  }
  // Asking to check every document makes the total exact rather than an estimate.
  const Xapian::doccount all = db.get_doccount();
  // Offsets and sizes past the database are the database's size: a cast alone would wrap a
  // page far beyond the end around to an early one.
  auto clamp = [all](std::size_t n) {
    return n >= all ? all : static_cast<Xapian::doccount>(n);
  };
  Xapian::MSet mset = enquire.get_mset(clamp(request.from), clamp(request.size), all);

  SearchResult result;
  result.total = mset.get_matches_estimated();
  const bool all_fields =
      std::find(request.fields.begin(), request.fields.end(), "*") != request.fields.end();
  // Identifier and score come without the stored JSON, so a request for neither fields nor
  // locations skips parsing it.
  const bool need_data = !request.fields.empty() || request.include_locations;

  for (auto it = mset.begin(); it != mset.end(); ++it) {
    Hit hit;
    Xapian::Document doc = it.get_document();
    hit.id = doc.get_value(kIDSlot);
    hit.score = request.compute_scores ? it.get_weight() : 0;
    json stored = json::object();
    if (need_data) {
      // Parsing runs with exceptions turned off. Data that is not a JSON object is treated as an
      // empty one, so the hit is still returned, with no fields or locations.
      stored = json::parse(doc.get_data(), nullptr, false);
      if (!stored.is_object()) stored = json::object();
    }
    if (all_fields) {
      hit.fields = stored;
    } else {
      for (const std::string& f : request.fields) {
        if (auto v = stored.find(f); v != stored.end()) hit.fields[f] = *v;
      }
    }
    if (request.include_locations) {
      // Holds the matched terms of all fields with their prefixes. The sorted order lets the loop
      // below find a field's terms by prefix.
      std::set<std::string> matched;
      for (auto t = enquire.get_matching_terms_begin(it); t != enquire.get_matching_terms_end(it);
           ++t) {
        matched.insert(*t);
      }
      for (const auto& [path, value] : stored.items()) {
        auto field = mapping_.Field(path);
        if (!field || !IsTextual(field->kind)) continue;
        // The first term not below the prefix tells whether this field matched at all; if not, its
        // value need not be analysed.
        auto first = matched.lower_bound(field->prefix);
        if (first == matched.end() || first->compare(0, field->prefix.size(), field->prefix) != 0) {
          continue;
        }
        std::vector<Location> locs;
        auto locate = [&](const json& v, std::size_t array_position) {
          if (v.is_object() || v.is_array() || v.is_null()) return;
          // Locations are found by analysing the stored value again and keeping the tokens whose
          // terms matched. Each occurrence in the value is therefore listed, including words
          // outside the phrase that made the document match.
          for (const auto& t : mapping_.Analyze(*field, ScalarText(v))) {
            if (matched.contains(MakeTerm(field->prefix, t.term))) {
              locs.push_back({t.start, t.end, t.position, array_position, t.term});
            }
          }
        };
        if (value.is_array()) {
          for (std::size_t i = 0; i < value.size(); ++i) locate(value[i], i);
        } else {
          locate(value, 0);
        }
        // A field without a location gets no entry, so a path present in the map has at least one.
        if (!locs.empty()) hit.locations[path] = std::move(locs);
      }
    }
    result.hits.push_back(std::move(hit));
  }
  return result;
}

}  // namespace korvid::fts::index
