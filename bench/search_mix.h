// The query mix of the search benchmarks: words, phrases, prefixes, people, dates, file types,
// owners and deep pages picked from a sample of an index's own documents, so that the mix fits
// any index, also one this project's benchmarks did not build.
//
//   Mix mix(idx::SearcherOf(*index));
//   if (auto s = mix.Prepare(); !s) ...
//   for (std::size_t i = 0; i < n; ++i) {
//     MixQuery q = QueryAt(mix.kinds(), i);
//     idx::SearchMessages(search, q.owner, q.form);
//   }
//
// QueryAt fixes the order: kinds in turn, each kind's variants in turn, the sort order
// alternating for the kinds that do not fix it. Every tool that walks the mix with it runs the
// same searches in the same order, which is what makes their figures comparable.
//
// Thread-safety: Prepare runs searches and fills the mix; call it once, from one thread. After
// that the kinds are read-only and may be read from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/forms/search_form.h"
#include "internal/fts/index/search.h"

namespace korvid::bench {

// Results asked for by every query of the mix unless a tool sets another page size.
inline constexpr std::int64_t kMixLimit = 20;

// One kind of query and its variants.
struct Kind {
  std::string name;
  std::vector<forms::SearchForm> forms;  // variants, used in turn
  bool fixed_order = false;              // the form's sort order is part of the kind
  std::vector<std::string> owners;       // owner-restricted kinds: the owner of each variant
};

// Query i of the fixed sequence.
struct MixQuery {
  std::size_t kind = 0;  // index into the kinds
  forms::SearchForm form;
  std::string owner;  // empty: no owner restriction
};

MixQuery QueryAt(const std::vector<Kind>& kinds, std::size_t i);

// The p-th quantile (0 < p <= 1) of `v` by the nearest-rank method; 0 for an empty list.
double Percentile(std::vector<double> v, double p);

class Mix {
 public:
  explicit Mix(fts::index::SearchFunc search) : search_(std::move(search)) {}

  // Counts the documents, reads a sample and builds the kinds. Fails when the index holds no
  // message or cannot be read.
  Status Prepare();

  std::uint64_t docs() const { return docs_; }
  const std::vector<Kind>& kinds() const { return kinds_; }

 private:
  Result<std::uint64_t> Total(forms::SearchForm form, std::string_view owner = {});
  Status Sample();
  void Build();

  fts::index::SearchFunc search_;
  std::uint64_t docs_ = 0;
  std::vector<nlohmann::json> sample_;
  std::vector<std::uint64_t> common_total_;
  std::vector<Kind> kinds_;
};

}  // namespace korvid::bench
