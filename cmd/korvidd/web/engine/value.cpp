/*
 * Implements the dynamic value that templates compute with: conversion from JSON and C++
 * functions, text form, truth, length, lookup and equality. Behaviour is chosen by kind(), and
 * plain and kSafe strings count as the same text except where the renderer decides on escaping.
 * ToString and AppendRepr work together: ToString hands lists and maps to AppendRepr, which
 * recurses into the items and hands scalars back to ToString.
 */
#include "cmd/korvidd/web/engine/value.h"

#include <nlohmann/json.hpp>

namespace korvid::web::engine {
namespace {

// Adapts a plain C++ function to Callable. Such a function has no parameter names, so named
// arguments are refused instead of being ignored.
class FnCallable final : public Callable {
 public:
  explicit FnCallable(std::function<Result<Value>(Args)> fn) : fn_(std::move(fn)) {}
  Result<Value> Call(Args args, std::span<const NamedArg> named) const override {
    if (!named.empty()) return Fail("unexpected named argument '{}'", named.front().name);
    return fn_(args);
  }

 private:
  std::function<Result<Value>(Args)> fn_;
};

// Escapes only quotes and backslashes; control characters such as newlines pass through as they
// are, so the result is meant for reading and is not strict JSON.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// `nested` is true for anything inside a list or map. Null and strings depend on it: at the top
// they print as nothing and as bare text, but a list of "a" and null prints as ["a", null].
void AppendRepr(std::string& out, const Value& v, bool nested) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      if (nested) out += "null";
      return;
    case Value::Kind::kString:
    case Value::Kind::kSafe:
      if (nested) {
        AppendQuoted(out, v.text());
      } else {
        out += v.text();
      }
      return;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& item : v.list()) {
        if (!first) out += ", ";
        first = false;
        AppendRepr(out, item, true);
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.map()) {
        if (!first) out += ", ";
        first = false;
        AppendQuoted(out, k);
        out += ": ";
        AppendRepr(out, item, true);
      }
      out += '}';
      return;
    }
    default:
      // Cannot recurse without end, because ToString only calls back here for lists and maps, and
      // both are handled above.
      out += v.ToString();
  }
}

}  // namespace

Value Value::Fn(std::function<Result<Value>(Args)> fn) {
  return Value(std::shared_ptr<const Callable>(std::make_shared<FnCallable>(std::move(fn))));
}

// Converts recursively. JSON null, like any type without a case here, becomes a null value.
Value Value::FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    // The JSON parser reports non-negative integers as unsigned and negative ones as signed; both
    // end up as the one integer kind.
    case nlohmann::json::value_t::number_unsigned:
      return Value(static_cast<std::int64_t>(j.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& item : j) l.push_back(FromJson(item));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Map m;
      for (const auto& [k, item] : j.items()) m.emplace(k, FromJson(item));
      return Value(std::move(m));
    }
    default:
      return Value();
  }
}

// Works for the two text kinds only; on any other, std::get throws std::bad_variant_access, so
// check is_text() first. The reference points into this value and must not outlive it.
const std::string& Value::text() const {
  if (kind() == Kind::kSafe) return std::get<SafeString>(v_).text;
  return std::get<std::string>(v_);
}

// For numbers only; the callers here and in the renderer check is_number() first.
double Value::ToDouble() const {
  if (kind() == Kind::kInt) return static_cast<double>(as_int());
  return as_double();
}

// Null, false, zero and empty text, lists and maps are false. The string "0" is not empty and so
// is true, as are functions and objects.
bool Value::Truthy() const {
  switch (kind()) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return as_bool();
    case Kind::kInt:
      return as_int() != 0;
    case Kind::kDouble:
      return as_double() != 0;
    case Kind::kString:
    case Kind::kSafe:
      return !text().empty();
    case Kind::kList:
      return !list().empty();
    case Kind::kMap:
      return !map().empty();
    default:
      return true;
  }
}

std::string Value::ToString() const {
  switch (kind()) {
    case Kind::kNull:
      return "";
    case Kind::kBool:
      return as_bool() ? "true" : "false";
    case Kind::kInt:
      return std::to_string(as_int());
    case Kind::kDouble:
      return fmt::format("{}", as_double());
    case Kind::kString:
    case Kind::kSafe:
      return text();
    case Kind::kList:
    case Kind::kMap: {
      std::string out;
      AppendRepr(out, *this, false);
      return out;
    }
    case Kind::kCallable:
      return "<function>";
    case Kind::kObject:
      return "<object>";
  }
  return "";
}

// Returns -1 for kinds that have no length, so that they differ from an empty value.
std::int64_t Value::Length() const {
  switch (kind()) {
    case Kind::kString:
    case Kind::kSafe: {
      std::int64_t n = 0;
      // Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx: "é"
      // is the bytes C3 A9, of which only C3 counts, so its length is 1.
      for (unsigned char c : text()) n += (c & 0xC0) != 0x80;
      return n;
    }
    case Kind::kList:
      return static_cast<std::int64_t>(list().size());
    case Kind::kMap:
      return static_cast<std::int64_t>(map().size());
    default:
      return -1;
  }
}

// Gives null for a missing key and for a value that is not a map, so a caller cannot tell a
// missing key from one that holds null.
Value Value::Get(std::string_view key) const {
  if (kind() != Kind::kMap) return Value();
  auto it = map().find(key);
  return it == map().end() ? Value() : it->second;
}

std::string_view Value::KindName() const {
  // Indexed by the variant's alternative, so the order must match the variant's, and a new
  // alternative needs an entry. "string" stands twice because both text kinds show the same name
  // in messages.
  static constexpr std::string_view kNames[] = {"null", "bool",  "int",      "float", "string",
                                                "string", "list", "map", "function", "object"};
  return kNames[v_.index()];
}

// Numbers compare by value across kinds, so 1 equals 1.0, and text compares without regard to
// kSafe. Otherwise different kinds are unequal: "1" is not 1. Lists and maps compare item by item
// with these same rules, functions and objects by identity.
bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.is_number() && b.is_number()) {
    if (a.kind() == K::kInt && b.kind() == K::kInt) return a.as_int() == b.as_int();
    return a.ToDouble() == b.ToDouble();
  }
  if (a.is_text() && b.is_text()) return a.text() == b.text();
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::kNull:
      return true;
    case K::kBool:
      return a.as_bool() == b.as_bool();
    case K::kList:
      return a.list() == b.list();
    case K::kMap:
      return a.map() == b.map();
    case K::kCallable:
      return &a.callable() == &b.callable();
    case K::kObject:
      return &a.object() == &b.object();
    default:
      return false;
  }
}

// Treats a method as an attribute that holds a callable, and passes positional arguments only. An
// error from the attribute lookup is returned as it is.
Result<Value> Object::CallMethod(std::string_view name, Args args) const {
  auto attr = Attr(name);
  if (!attr) return attr;
  if (attr->kind() != Value::Kind::kCallable) return Fail("'{}' is not a method", name);
  return attr->callable().Call(args, {});
}

}  // namespace korvid::web::engine
