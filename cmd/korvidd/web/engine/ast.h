// The parsed form of a template: expressions and nodes. Built once by the parser and never
// changed afterwards, so one tree is rendered by any number of threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/korvidd/web/engine/value.h"

namespace korvid::web::engine {

// A filter: `value|name` or `value|name:arg` (args holds the one argument, if given).
using Filter = std::function<Result<Value>(const Value& in, Args args)>;
using Filters = std::map<std::string, Filter, std::less<>>;

struct Expr;
using ExprPtr = std::unique_ptr<const Expr>;

struct Expr {
  enum class Kind {
    kLiteral,  // literal
    kName,     // name
    kAttr,     // args[0].name
    kIndex,    // args[0][args[1]]
    kCall,     // args[0](args[1..]); arg_names holds "" or the name of each argument
    kFilter,   // args[0]|name[:args[1]]; filter is resolved at parse time
    kUnary,    // name is "not" or "-"
    kBinary,   // args[0] name args[1]; name is the operator ("and", "in", "not in", "+", ...)
    kList,     // [args...]
  };
  Kind kind;
  int line;
  Value literal;
  std::string name;
  std::vector<ExprPtr> args;
  std::vector<std::string> arg_names;
  const Filter* filter = nullptr;
};

struct Node;
using NodeList = std::vector<std::unique_ptr<const Node>>;

struct Node {
  enum class Kind { kText, kOutput, kIf, kFor, kBlock, kInclude, kMacro, kImport, kSet, kWith };
  Kind kind;
  int line;
  // kText: the text; kBlock and kMacro: the name; kFor: the loop variable (the key with two);
  // kImport: the alias of the whole file ("" when names are listed).
  std::string name;
  std::string name2;  // kFor: the value variable of `for k, v in`
  ExprPtr expr;       // kOutput, kFor (the sequence), kInclude and kImport (the file)
  // kIf: condition and body of each branch; the else branch has no condition.
  std::vector<std::pair<ExprPtr, NodeList>> branches;
  NodeList body;        // kFor, kBlock, kMacro, kWith
  NodeList empty_body;  // kFor: rendered when the sequence is empty
  // kMacro: parameters and their defaults (null when none); kSet and kWith: the assignments.
  std::vector<std::pair<std::string, ExprPtr>> bindings;
  // kImport: the macro names taken and the name each gets here.
  std::vector<std::pair<std::string, std::string>> imports;
};

struct Template {
  std::string file;  // the path below the template folder, with extension ("login.html")
  NodeList body;
  ExprPtr extends;  // null when the template extends nothing
  std::map<std::string, const Node*, std::less<>> blocks;  // every block, nested ones too
  std::map<std::string, const Node*, std::less<>> macros;  // the top-level macros
  std::vector<const Node*> top_imports;                    // the top-level imports
  // Names of other templates given as literal texts (extends, include, import), checked to
  // exist when the engine is built.
  std::vector<std::pair<std::string, int>> references;
};

}  // namespace korvid::web::engine
