// The full-text index as its writers reach it: taking and deleting documents, changing the
// indexing language, closing, figures.
//
// The daemon's one index instance (fts/index) keeps every archived message as one document, keyed
// by its HUID in decimal, in exactly one active index, and moves the documents of older indexes
// (left by a change of indexing language) back through the document queue until they are
// empty. The indexer and the administrative pages hold this interface; readers hold
// fts::Searcher (fts/searcher.h), which the same instance implements. A test double that only
// takes documents implements this alone.
//
// Thread-safety: every method may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/parser/fts_doc.h"

namespace korvid::fts {

using parser::Doc;
using parser::DocID;

// Documents to index, by identifier.
using DocMap = std::map<DocID, Doc>;

// Figures of the active index.
struct Stats {
  std::uint64_t DocCount = 0;        // documents in the active index
  std::uint64_t CurOnDiskBytes = 0;  // bytes of the active index's files
  std::uint64_t CurOnDiskFiles = 0;  // number of those files

  friend bool operator==(const Stats&, const Stats&) = default;
};

// How far re-indexing after a change of indexing language has got: the documents of the older
// indexes travel through the document queue into the active index.
struct ReindexProgress {
  std::uint64_t Indexed = 0;    // documents in the active index
  std::uint64_t Remaining = 0;  // documents still in older indexes, not yet queued again
  std::uint64_t Queued = 0;     // documents waiting in the document queue to be indexed
  bool Draining = false;        // older indexes are left to empty

  // Searches do not yet find every archived message.
  bool Running() const { return Draining || Remaining > 0 || Queued > 0; }

  friend bool operator==(const ReindexProgress&, const ReindexProgress&) = default;
};

class FTS {
 public:
  virtual ~FTS() = default;

  // Analyzer name of the active language ("standard" for a language outside the table).
  virtual std::string Analyzer() const = 0;
  // Label of the active language ("Standard" for a language outside the table).
  virtual std::string Language() const = 0;

  // Indexes every document of `docs` in one batch, replacing documents with the same
  // identifier; each gets the current MappingVersion. An empty map does nothing.
  virtual Status BatchUpdate(const DocMap& docs) = 0;

  // Deletes the documents with these identifiers (empty ones skipped) in one batch.
  virtual Status DeleteMessages(const std::vector<std::string>& ids) = 0;

  // Switches the index to the language code `language` (see the language table).
  virtual Status ChangeIndexAnalyzer(std::string_view language) = 0;

  // Closes every index; called once at shutdown. "failed in closing FTS index: <error>".
  virtual Status CloseIndex() = 0;

  virtual Result<fts::Stats> Stats() = 0;

  // Figures of the re-indexing after a language change; cheap enough to ask every few seconds.
  virtual Result<ReindexProgress> Progress() = 0;
};

}  // namespace korvid::fts
