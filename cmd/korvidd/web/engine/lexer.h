// Lexer: cuts a template into text, `{{ }}` and `{% %}` segments (comments `{# #}` dropped),
// and cuts the inside of a segment into expression tokens. `{{-`, `-}}`, `{%-` and `-%}` trim
// the whitespace (line breaks included) on their side. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"

namespace korvid::web::engine {

struct Segment {
  enum class Kind { kText, kVar, kTag };
  Kind kind;
  std::string text;  // for kVar and kTag: the inside, without delimiters and outer spaces
  int line;          // line of the opening delimiter (1-based)
};

// Errors read "<file>:<line>: <what>".
Result<std::vector<Segment>> SplitTemplate(std::string_view file, std::string_view source);

struct Token {
  enum class Kind { kName, kInt, kFloat, kString, kOp, kEnd };
  Kind kind;
  std::string text;  // the name, the operator, the decoded string, or the number as written
};

// Errors read "<file>:<line>: <what>".
Result<std::vector<Token>> Tokenize(std::string_view file, int line, std::string_view text);

}  // namespace korvid::web::engine
