// What the search benchmark over HTTP sends and reads: a search form as the fields the search
// page posts, URL-encoded, and the number of results a result fragment announces.
//
// The page and the bare index must be asked the same question, or their figures compare two
// different searches; these functions are the one place where a search form becomes the page's
// fields, so that a drift between the two shows in one test.
//
// Plain functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/forms/search_form.h"

namespace korvid::bench {

using Fields = std::vector<std::pair<std::string, std::string>>;

// `fields` as application/x-www-form-urlencoded text (also a query string): every byte but
// letters, digits and "-._~" percent-encoded, spaces included.
std::string FormEncode(const Fields& fields);

// The fields of the search page's form for `form`: texts when not empty, check boxes and the
// oldest-first order as "true" when set (the page's values), "match_type" always ("phrase" or
// "any"), "limit" and "page" when positive. A start date at 00:00 and an end date at 23:59 are
// sent as the bare day, as the page's date picker sends them (the page reads a day that way);
// other dates whole. The form's time zone is not a field of the page and is left out.
Fields SearchPageFields(const forms::SearchForm& form);

// The value of data-total on the element whose id is "result-list" in the fragment `html`;
// nullopt when there is no such element or the value is not a whole number.
std::optional<std::uint64_t> ResultListTotal(std::string_view html);

}  // namespace korvid::bench
