// Value: the data a template sees.
//
// A Value is null, a boolean, a 64-bit integer, a double, a text, a text already safe for HTML
// (printed without escaping), a list, a map with text keys, a callable, or an object with
// attributes and methods. Handlers build Values from their records (or from JSON with
// FromJson) and hand a map of them to the engine; the daemon registers its functions and
// constants as callables and Values.
//
//   Value user = Value::MakeMap({{"Name", "ann"}, {"Roles", Value::List{"auditor"}}});
//   Value t = Value::Fn([](Args args) -> Result<Value> { return Value(args.size()); });
//
// Lists, maps, callables and objects are held through shared pointers to immutable data, so
// copying a Value is cheap and a Value may be read from any number of threads at once. A
// callable or object shared between renders (a global) must itself be safe to call from
// several threads; one built for a single request need not be.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corekit/error.h"

namespace korvid::web::engine {

class Value;
class Callable;
class Object;

using Args = std::span<const Value>;

// A text that is already HTML and must be printed as it is.
struct SafeString {
  std::string text;
  friend bool operator==(const SafeString&, const SafeString&) = default;
};

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  enum class Kind { kNull, kBool, kInt, kDouble, kString, kSafe, kList, kMap, kCallable, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(std::int64_t{i}) {}
  Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(SafeString s) : v_(std::move(s)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  Value(std::shared_ptr<const Callable> c) : v_(std::move(c)) {}
  Value(std::shared_ptr<const Object> o) : v_(std::move(o)) {}

  static Value Safe(std::string html) { return Value(SafeString{std::move(html)}); }
  static Value MakeMap(Map m) { return Value(std::move(m)); }
  // A callable taking positional arguments only.
  static Value Fn(std::function<Result<Value>(Args)> fn);
  // Converts JSON; object keys keep their order by name.
  static Value FromJson(const nlohmann::json& j);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_number() const { return kind() == Kind::kInt || kind() == Kind::kDouble; }
  // A text of either kind.
  bool is_text() const { return kind() == Kind::kString || kind() == Kind::kSafe; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  // The text of a string or safe string; precondition is_text().
  const std::string& text() const;
  const List& list() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& map() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  const Callable& callable() const { return *std::get<std::shared_ptr<const Callable>>(v_); }
  const Object& object() const { return *std::get<std::shared_ptr<const Object>>(v_); }

  // Numbers as double (integers converted); precondition is_number().
  double ToDouble() const;
  // Template truth: null, false, 0, 0.0, "" and empty lists and maps are false.
  bool Truthy() const;
  // The printed form before escaping: null prints nothing, booleans "true"/"false", doubles
  // in their shortest exact form, lists and maps in a JSON-like form.
  std::string ToString() const;
  // Number of characters (UTF-8 code points) of a text, items of a list or map; -1 otherwise.
  std::int64_t Length() const;
  // Key lookup of a map; null when absent or when this is no map.
  Value Get(std::string_view key) const;
  std::string_view KindName() const;

  // Equality as templates see it: 1 == 1.0, a safe string equals the same plain text.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, SafeString,
               std::shared_ptr<const List>, std::shared_ptr<const Map>,
               std::shared_ptr<const Callable>, std::shared_ptr<const Object>>
      v_;
};

// A named argument of a call (`m(a, title="x")`); only macros accept them.
struct NamedArg {
  std::string name;
  Value value;
};

// Something a template may call: registered functions, macros, methods.
class Callable {
 public:
  virtual ~Callable() = default;
  virtual Result<Value> Call(Args args, std::span<const NamedArg> named) const = 0;
};

// A record with attributes and methods (`sess.User`, `sess.T("Search")`). The default method
// call looks the attribute up and calls it.
class Object {
 public:
  virtual ~Object() = default;
  // The attribute `name`, or null when there is none.
  virtual Result<Value> Attr(std::string_view name) const = 0;
  virtual Result<Value> CallMethod(std::string_view name, Args args) const;
};

// The functions and constants a template sees next to the values of each render.
using Globals = Value::Map;

}  // namespace korvid::web::engine
