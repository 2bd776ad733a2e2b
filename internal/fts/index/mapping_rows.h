// The mapping rows of the core database as the index lifecycle uses them: which index is
// active, which older ones are still to be drained, and the changes of one language change
// done in one transaction.
//
// The lifecycle depends on this narrow view rather than on the whole core store, so that its
// tests can make a transaction fail at the last step.
//
// Thread-safety: implementations are safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/backends/core.h"
#include "internal/db/tables/core_tables.h"

namespace korvid::fts::index {

class MappingRows {
 public:
  virtual ~MappingRows() = default;

  // The active row without error, if any.
  virtual Result<std::optional<tables::FTSMapping>> Active() = 0;
  // The inactive rows without error.
  virtual Result<std::vector<tables::FTSMapping>> Inactive() = 0;
  virtual Status UpdateLanguage(std::int64_t id, std::string_view language) = 0;
  virtual Status MarkError(std::int64_t id, std::string_view text) = 0;
  virtual Status Delete(std::int64_t id) = 0;

  // In one transaction: inserts an active row, deactivates `previous_id` (unless 0), runs
  // before_commit(new id); any failure leaves the rows as they were.
  virtual Result<std::int64_t> ReplaceActive(
      std::string_view language, std::string_view analyzer, std::int64_t version,
      std::int64_t previous_id, const std::function<Status(std::int64_t)>& before_commit) = 0;

  // In one transaction: activates `activate_id` and deactivates `deactivate_id`.
  virtual Status SwapActive(std::int64_t activate_id, std::int64_t deactivate_id) = 0;
};

// The rows of the core store; `core` must outlive the result.
std::unique_ptr<MappingRows> NewCoreMappingRows(backends::CoreBackend& core);

}  // namespace korvid::fts::index
