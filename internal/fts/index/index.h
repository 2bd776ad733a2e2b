// One e-mail index: a Xapian database in its own directory, with the mapping it was created
// with, one writer and a pool of readers.
//
// Writes (Index, Delete) go through the single WritableDatabase, one batch at a time, each
// batch in one Xapian transaction so that it lands whole or not at all. Searches run on
// readers taken from a pool, one reader per running search, so any number of threads can
// search at once; a reader is reopened before each search and the search is retried when a
// commit overtook it (DatabaseModifiedError). Every Xapian exception is caught here and
// returned as an error.
//
// Thread-safety: every method may be called from any thread. `write_mu_` serialises the
// writer (Xapian allows one writer per database, and a WritableDatabase is not thread-safe);
// it is held while a batch is written and committed. `pool_mu_` guards only the idle readers,
// `terms_mu_` only the field terms kept for wildcards; neither is held during I/O.
#pragma once

#include <xapian.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corekit/error.h"
#include "internal/fts/index/mapping.h"
#include "internal/fts/index/query.h"

namespace korvid::fts::index {

// The error of a write into an index that was closed meanwhile.
inline constexpr std::string_view kIndexClosed = "fts index is closed";
// The error of a write into an index opened for searching only.
inline constexpr std::string_view kIndexReadOnly = "fts index is read-only";

// Where one matched term stands in a stored field value.
struct Location {
  std::size_t start = 0;           // byte offset in the stored value (or list element)
  std::size_t end = 0;             // one past the last byte
  std::uint32_t position = 0;      // word number in the value, from 1
  std::size_t array_position = 0;  // index of the element when the stored value is a list
  std::string term;                // the matched term (without prefix)

  friend bool operator==(const Location&, const Location&) = default;
};

struct Hit {
  std::string id;                                    // the document identifier (HUID text)
  double score = 0;                                  // 0 when scores were not asked for
  nlohmann::json fields = nlohmann::json::object();  // requested stored fields, path -> value
  // Term locations per field, ordered by array position, then start offset. Only filled when
  // asked for, only for keyword and text fields, only for terms of the query.
  std::map<std::string, std::vector<Location>> locations;
};

struct SearchRequest {
  Query query = Query::MatchAll();
  std::size_t from = 0;   // hits skipped
  std::size_t size = 10;  // hits returned at most
  // Sort by this number field (empty: by score, best first).
  std::string sort_field;
  bool sort_descending = true;
  // Stored fields to return: none when empty, all with "*".
  std::vector<std::string> fields;
  bool include_locations = false;
  bool compute_scores = true;
};

struct SearchResult {
  std::uint64_t total = 0;  // every matching document, not just the page
  std::vector<Hit> hits;
};

// Bytes and regular files under an index directory.
struct DiskUsage {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// Sums the sizes of the regular files under `dir`; zeros when it does not exist.
DiskUsage DirectoryUsage(const std::string& dir);

class EmailIndex {
 public:
  // Creates a new database in `dir` (which must not hold one) and records `mapping` in it.
  static Result<std::shared_ptr<EmailIndex>> Create(const std::string& dir, std::string name,
                                                    const IndexMapping& mapping);
  // Creates a new database in `dir` with `mapping` recorded in it, and closes it again.
  static Status CreateEmpty(const std::string& dir, const IndexMapping& mapping);
  // Opens the database in `dir` with the mapping recorded in it; `fallback_analyzer` serves a
  // database that records none.
  static Result<std::shared_ptr<EmailIndex>> Open(const std::string& dir, std::string name,
                                                  std::string_view fallback_analyzer);
  // Opens the database in `dir` for searching only, beside a process that may be writing it
  // (readers take no lock). Index, Delete and CloseIfEmpty fail with kIndexReadOnly.
  static Result<std::shared_ptr<EmailIndex>> OpenReadOnly(const std::string& dir, std::string name,
                                                          std::string_view fallback_analyzer);

  ~EmailIndex();
  EmailIndex(const EmailIndex&) = delete;
  EmailIndex& operator=(const EmailIndex&) = delete;

  // The index's name (the decimal id of its mapping row) and directory.
  const std::string& name() const { return name_; }
  const std::string& dir() const { return dir_; }
  const IndexMapping& mapping() const { return mapping_; }

  // Indexes (or replaces) every document in one transaction. Bad documents fail the whole
  // batch and nothing of it is written. kIndexClosed after Close().
  Status Index(const std::vector<std::pair<std::string, nlohmann::json>>& docs);
  // The same for documents held elsewhere, which must outlive the call.
  struct DocRef {
    std::string_view id;
    const nlohmann::json* doc = nullptr;
  };
  Status Index(std::span<const DocRef> docs);
  // Deletes the documents with these identifiers (missing ones are no error) in one
  // transaction. kIndexClosed after Close().
  Status Delete(const std::vector<std::string>& ids);

  Result<std::uint64_t> DocCount();
  Result<SearchResult> Search(const SearchRequest& request);

  // Closes the index when it holds no document, atomically with respect to Index(), so that a
  // batch that raced with the decision fails with kIndexClosed instead of being lost. True when
  // it was (or already had been) closed.
  Result<bool> CloseIfEmpty();

  // Closes the writer and every idle reader; readers in use close when they come back. Later
  // calls do nothing.
  Status Close();
  bool closed() const;

 private:
  class ReaderLease;

  // A null `writer` makes a read-only index.
  EmailIndex(std::string dir, std::string name, IndexMapping mapping,
             std::optional<Xapian::WritableDatabase> writer);

  Result<std::unique_ptr<Xapian::Database>> TakeReader();
  void ReturnReader(std::unique_ptr<Xapian::Database> db);
  Result<SearchResult> SearchOn(Xapian::Database& db, const SearchRequest& request);
  Result<Xapian::Query> Compile(Xapian::Database& db, const Query& q);
  // The terms under `prefix` that match the wildcard `pattern` (which starts at the first
  // wildcard character), in term order.
  Result<std::vector<std::string>> ExpandWildcard(Xapian::Database& db, const std::string& prefix,
                                                  const std::string& head, std::string_view rest,
                                                  const std::string& pattern);
  Status CommitLocked(const char* what);

  const std::string dir_;
  const std::string name_;
  const IndexMapping mapping_;

  mutable std::mutex write_mu_;                     // guards writer_ and closed_
  std::optional<Xapian::WritableDatabase> writer_;  // empty when opened read-only
  bool closed_ = false;

  // Every term of one field at one revision of the database. Enumerating the terms of a large
  // text field walks its whole posting data, so a wildcard without a leading literal
  // ("*.pdf") keeps the list for the wildcards that follow until the next commit.
  struct FieldTerms {
    Xapian::rev revision = 0;
    std::shared_ptr<const std::vector<std::string>> terms;  // sorted
  };
  std::mutex terms_mu_;                            // guards field_terms_
  std::map<std::string, FieldTerms> field_terms_;  // by term prefix

  std::mutex pool_mu_;  // guards idle_ and pool_closed_
  std::vector<std::unique_ptr<Xapian::Database>> idle_;
  bool pool_closed_ = false;
};

}  // namespace korvid::fts::index
