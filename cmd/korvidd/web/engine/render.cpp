/*
 * Renders a template tree by walking its nodes and evaluating their expressions, with one Renderer
 * per call holding the scope stack, the current output string, the block table and the depth.
 * RenderTemplate starts it; Template resolves the `extends` chain, binds macros and then renders
 * the root ancestor's body, and Render and Eval recurse from there. Macros and `block.super` come
 * back in through MacroCallable and BlockRef, which hold a pointer to the Renderer, redirect its
 * output into a buffer and return that as a kSafe value. Code that changes scopes_, out_, current_
 * or blocks_ for a nested step puts the old value back before it returns, on errors too.
 */
#include "cmd/korvidd/web/engine/render.h"

#include <algorithm>
#include <charconv>

#include "cmd/korvidd/web/engine/engine.h"

namespace korvid::web::engine {
namespace {

// Includes, macro calls and extends deeper than this are taken for a loop.
constexpr int kMaxDepth = 64;

class Renderer;

// One definition of a block, with the template it was written in so that errors in its body name
// the right file. A BlockTable lists the definitions per name from the most derived template to
// the root, so index 0 is the one shown and index + 1 is what it overrides.
struct BlockEntry {
  const Node* node;
  const Template* owner;
};
using BlockTable = std::map<std::string, std::vector<BlockEntry>, std::less<>>;

// A macro bound into a render; valid only while that render runs.
class MacroCallable final : public Callable {
 public:
  MacroCallable(Renderer* r, const Template* owner, const Node* macro)
      : r_(r), owner_(owner), macro_(macro) {}
  Result<Value> Call(Args args, std::span<const NamedArg> named) const override;

 private:
  Renderer* r_;
  const Template* owner_;
  const Node* macro_;
};

// `block` inside a block: `block.super` renders the overridden block of the parent template.
class BlockRef final : public Object {
 public:
  // `table` is a local of the Renderer::Template call that renders the chain, so a BlockRef must
  // not be used after that call returns. `index` is the position of the block being rendered, not
  // of its parent.
  BlockRef(Renderer* r, const BlockTable* table, std::string name, std::size_t index)
      : r_(r), table_(table), name_(std::move(name)), index_(index) {}
  Result<Value> Attr(std::string_view name) const override;

 private:
  Renderer* r_;
  const BlockTable* table_;
  std::string name_;
  std::size_t index_;
};

// Holds the mutable state of one render. Nested templates, macros and blocks all run on the same
// object, so any new member that changes during a render needs the same save and restore as out_
// and current_.
class Renderer {
 public:
  Renderer(const Engine& engine, const Value::Map& base, std::string& out)
      : engine_(engine), base_(base), out_(&out) {
    // BindMacros and `set` write to scopes_.back(), so the stack must never be empty.
    scopes_.emplace_back();
  }

  // Renders `t` with everything it extends into out_, and is used for the outermost template and
  // for includes alike. Its macros and top-level sets land in the innermost scope, which is why an
  // include pushes a fresh one first.
  Status Template(const engine::Template& t) {
    if (++depth_ > kMaxDepth) return Err(1, "templates nested too deeply");
    const engine::Template* saved_current = current_;
    const BlockTable* saved_blocks = blocks_;
    // Ordered from child to root: if a extends b and b extends c, the chain ends as {a, b, c} and
    // chain.back() is the template whose body is rendered.
    std::vector<const engine::Template*> chain = {&t};
    BlockTable table;
    Status status = Ok();
    while (chain.back()->extends) {
      // Errors in an `extends` expression must name the template that contains it. The expression
      // is evaluated before any macro, import or set of the chain has run, so it sees only values
      // that were visible on entry.
      current_ = chain.back();
      auto name = Eval(*chain.back()->extends);
      if (!name) {
        status = std::unexpected(name.error());
        break;
      }
      // A name that is not text, null included, takes the same "not found" path as an unknown
      // template.
      const engine::Template* parent = name->is_text() ? engine_.Find(name->text()) : nullptr;
      if (!parent) {
        status = Err(chain.back()->extends->line,
                     fmt::format("template '{}' not found", name->ToString()));
        break;
      }
      // A parent already in the chain would make this loop endless: with a extending b and b
      // extending a, the second step finds a again and stops. The size check also bounds chains
      // without a repeat.
      if (std::ranges::find(chain, parent) != chain.end() || chain.size() > kMaxDepth) {
        status = Err(chain.back()->extends->line, "templates extend each other in a loop");
        break;
      }
      chain.push_back(parent);
    }
    if (status) {
      for (const auto* member : chain) {
        // Going from child to root puts the overriding definition first. If login and base both
        // define `title`, the entry becomes {login's, base's}.
        for (const auto& [name, node] : member->blocks) table[name].push_back({node, member});
      }
      // Binds from root to child, so that a macro redefined in a child replaces the parent's macro
      // of that name for the whole chain.
      for (auto it = chain.rbegin(); it != chain.rend() && status; ++it) BindMacros(**it);
      // Top-level imports and sets of the extending templates take effect before the
      // parent renders; their other content is outside any block and so not shown.
      for (std::size_t i = 0; i + 1 < chain.size() && status; ++i) {
        current_ = chain[i];
        for (const auto& node : chain[i]->body) {
          if (node->kind == Node::Kind::kImport || node->kind == Node::Kind::kSet) {
            status = Render(*node);
            if (!status) break;
          }
        }
      }
      if (status) {
        current_ = chain.back();
        // Set only now, when the table is complete. From here each `block` node met in the root's
        // body is looked up in it.
        blocks_ = &table;
        status = Nodes(chain.back()->body);
      }
    }
    // Reached by failures as well, since the steps above record an error in `status` instead of
    // returning. An include would otherwise leave its caller with a block table that no longer
    // exists.
    current_ = saved_current;
    blocks_ = saved_blocks;
    --depth_;
    return status;
  }

  // Runs a macro and returns its output as a value. The body sees its parameters, the macros and
  // top-level imports of its own file, the values of the render and the globals, but not the
  // variables at the place of the call. Missing arguments take their default, or null if they have
  // none.
  Result<Value> CallMacro(const engine::Template& owner, const Node& macro, Args args,
                          std::span<const NamedArg> named) {
    if (args.size() > macro.bindings.size()) {
      return Fail("{}:{}: macro '{}' takes {} arguments, got {}", owner.file, macro.line,
                  macro.name, macro.bindings.size(), args.size());
    }
    // Checked before any state is changed, so this return has nothing to undo. It also ends a
    // macro that calls itself without a stop.
    if (depth_ + 1 > kMaxDepth) {
      return Fail("{}:{}: macro '{}' nested too deeply", owner.file, macro.line, macro.name);
    }
    // Swapping in a stack with one empty map hides the caller's scopes and still gives BindMacros
    // a scope to write to.
    std::vector<Value::Map> saved_scopes(1);
    std::swap(saved_scopes, scopes_);
    const engine::Template* saved_current = current_;
    std::string* saved_out = out_;
    std::string buffer;
    out_ = &buffer;
    current_ = &owner;
    ++depth_;
    // The work sits in a lambda so that each early return inside it still passes through the
    // restoring code below.
    Status status = [&]() -> Status {
      BindMacros(owner);
      // Importing binds names and does not render the other file, so repeating it on each call is
      // what lets a macro use helpers its file imports, wherever the call comes from.
      for (const Node* import : owner.top_imports) {
        if (auto s = Render(*import); !s) return s;
      }
      Value::Map params;
      for (std::size_t i = 0; i < macro.bindings.size(); ++i) {
        const auto& [name, def] = macro.bindings[i];
        if (i < args.size()) {
          params[name] = args[i];
          continue;
        }
        auto given = std::ranges::find(named, name, &NamedArg::name);
        if (given != named.end()) {
          params[name] = given->value;
        } else if (def) {
          // Defaults are evaluated in the macro's own surroundings. The parameters are not in
          // scope yet, so a default cannot refer to an earlier parameter.
          auto v = Eval(*def);
          if (!v) return std::unexpected(v.error());
          params[name] = std::move(*v);
        } else {
          // Stored as null instead of being left out; otherwise Lookup would go on and find a
          // render value or global of the same name.
          params[name] = Value();
        }
      }
      // A misspelled argument name would otherwise be dropped silently and the parameter would
      // quietly get its default.
      for (const auto& arg : named) {
        if (std::ranges::find(macro.bindings, arg.name,
                              &std::pair<std::string, ExprPtr>::first) == macro.bindings.end()) {
          return Err(macro.line, fmt::format("macro '{}' has no argument '{}'", macro.name,
                                             arg.name));
        }
      }
      // Goes on top of the scope with macros and imports, so a parameter hides a macro of the same
      // name.
      scopes_.push_back(std::move(params));
      return Nodes(macro.body);
    }();
    --depth_;
    std::swap(saved_scopes, scopes_);
    current_ = saved_current;
    out_ = saved_out;
    if (!status) return std::unexpected(status.error());
    // Output nodes escaped their values while the buffer was filled, so the result is marked kSafe
    // to keep the caller's output node from escaping it a second time.
    return Value::Safe(std::move(buffer));
  }

  // Renders definition `index` of a block into a string, for `block.super`. Past the last
  // definition the result is empty text, not an error: with {login's, base's}, `block.super` in
  // login's block asks for index 1, and in base's for index 2, which yields "".
  Result<Value> BlockAt(const BlockTable& table, std::string_view name, std::size_t index) {
    auto it = table.find(name);
    if (it == table.end() || index >= it->second.size()) return Value::Safe("");
    std::string* saved_out = out_;
    std::string buffer;
    out_ = &buffer;
    auto s = RenderBlock(table, it->second, index);
    out_ = saved_out;
    if (!s) return std::unexpected(s.error());
    return Value::Safe(std::move(buffer));
  }

 private:
  // Prefixes the message with the file of current_ and the line, so current_ has to be right
  // before anything that can fail is evaluated. Before the first template is entered the file
  // reads "?".
  std::unexpected<Error> Err(int line, std::string_view what) const {
    return Fail("{}:{}: {}", current_ ? current_->file : std::string("?"), line, what);
  }

  // Searches from the innermost scope outwards, then base_, then the globals. An unknown name
  // gives null and no error, while a name that is bound to null still hides outer ones.
  Value Lookup(std::string_view name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (auto f = it->find(name); f != it->end()) return f->second;
    }
    if (auto f = base_.find(name); f != base_.end()) return f->second;
    if (auto f = engine_.globals().find(name); f != engine_.globals().end()) return f->second;
    return Value();
  }

  void BindMacros(const engine::Template& t) {
    for (const auto& [name, node] : t.macros) {
      scopes_.back()[name] =
          Value(std::shared_ptr<const Callable>(std::make_shared<MacroCallable>(this, &t, node)));
    }
  }

  Status Nodes(const NodeList& nodes) {
    for (const auto& node : nodes) {
      if (auto s = Render(*node); !s) return s;
    }
    return Ok();
  }

  // Renders nodes with one more scope on the stack, so names they set vanish afterwards.
  Status Scoped(const NodeList& nodes, Value::Map scope = {}) {
    scopes_.push_back(std::move(scope));
    auto s = Nodes(nodes);
    scopes_.pop_back();
    return s;
  }

  // Renders one definition on top of the scopes in force where the block stands, so a block inside
  // a loop sees the loop's variables. `block` is bound with this definition's index, so each
  // `block.super` moves one step further towards the root.
  Status RenderBlock(const BlockTable& table, const std::vector<BlockEntry>& entries,
                     std::size_t index) {
    const BlockEntry& entry = entries[index];
    const engine::Template* saved_current = current_;
    current_ = entry.owner;
    Value::Map scope;
    scope["block"] = Value(std::shared_ptr<const Object>(
        std::make_shared<BlockRef>(this, &table, entry.node->name, index)));
    auto s = Scoped(entry.node->body, std::move(scope));
    current_ = saved_current;
    return s;
  }

  Status Render(const Node& node) {
    switch (node.kind) {
      case Node::Kind::kText:
        *out_ += node.name;
        return Ok();
      case Node::Kind::kOutput: {
        auto v = Eval(*node.expr);
        if (!v) return std::unexpected(v.error());
        // Only a value that is itself kSafe goes out unescaped. A list that holds kSafe items is
        // of kind kList, so its text form is escaped as a whole.
        if (v->kind() == Value::Kind::kSafe) {
          *out_ += v->text();
        } else {
          *out_ += EscapeHtml(v->ToString());
        }
        return Ok();
      }
      case Node::Kind::kIf:
        for (const auto& [cond, body] : node.branches) {
          // A branch without a condition is the `else` and is always taken. The body gets no scope
          // of its own, so a `set` inside an `if` stays visible after it.
          if (cond) {
            auto v = Eval(*cond);
            if (!v) return std::unexpected(v.error());
            if (!v->Truthy()) continue;
          }
          return Nodes(body);
        }
        return Ok();
      case Node::Kind::kFor:
        return For(node);
      case Node::Kind::kBlock: {
        if (blocks_) {
          // Index 0 is the most derived definition. A block that is not in the table just renders
          // its own body.
          if (auto it = blocks_->find(node.name); it != blocks_->end()) {
            return RenderBlock(*blocks_, it->second, 0);
          }
        }
        return Scoped(node.body);
      }
      case Node::Kind::kInclude: {
        auto name = Eval(*node.expr);
        if (!name) return std::unexpected(name.error());
        const engine::Template* t = name->is_text() ? engine_.Find(name->text()) : nullptr;
        if (!t) return Err(node.line, fmt::format("template '{}' not found", name->ToString()));
        // The included template sees the includer's variables through the stack, but its own
        // macros and sets go into this scope and disappear with it.
        scopes_.emplace_back();
        auto s = Template(*t);
        scopes_.pop_back();
        return s;
      }
      case Node::Kind::kMacro:
        return Ok();  // bound before the template renders
      case Node::Kind::kImport:
        return Import(node);
      case Node::Kind::kSet: {
        auto v = Eval(*node.bindings.front().second);
        if (!v) return std::unexpected(v.error());
        // Writes to the innermost scope only: a `set` inside a block, `with` or loop ends with it
        // and leaves an outer variable of the same name unchanged.
        scopes_.back()[node.bindings.front().first] = std::move(*v);
        return Ok();
      }
      case Node::Kind::kWith: {
        // Filled completely before it is pushed, so the bindings of one `with` do not see each
        // other: in one that binds a and then b to a, b gets the outer a.
        Value::Map scope;
        for (const auto& [name, expr] : node.bindings) {
          auto v = Eval(*expr);
          if (!v) return std::unexpected(v.error());
          scope[name] = std::move(*v);
        }
        return Scoped(node.body, std::move(scope));
      }
    }
    return Ok();
  }

  // Binds macros of another template in the innermost scope, without rendering that template. With
  // a name on the node they are gathered in one map under it and reached as attributes; otherwise
  // each listed macro is bound under its local name.
  Status Import(const Node& node) {
    auto name = Eval(*node.expr);
    if (!name) return std::unexpected(name.error());
    const engine::Template* t = name->is_text() ? engine_.Find(name->text()) : nullptr;
    if (!t) return Err(node.line, fmt::format("template '{}' not found", name->ToString()));
    auto macro = [&](const Node* m) {
      return Value(std::shared_ptr<const Callable>(std::make_shared<MacroCallable>(this, t, m)));
    };
    if (!node.name.empty()) {
      Value::Map all;
      for (const auto& [macro_name, m] : t->macros) all[macro_name] = macro(m);
      scopes_.back()[node.name] = Value(std::move(all));
      return Ok();
    }
    for (const auto& [macro_name, local] : node.imports) {
      auto it = t->macros.find(macro_name);
      if (it == t->macros.end()) {
        return Err(node.line, fmt::format("template '{}' has no macro '{}'", t->file, macro_name));
      }
      scopes_.back()[local] = macro(it->second);
    }
    return Ok();
  }

  // Loops over a list or a map; null counts as empty and any other kind is an error. The items are
  // copied out first, which gives both kinds the same key and value form and tells the total
  // needed for the reverse counters.
  Status For(const Node& node) {
    auto seq = Eval(*node.expr);
    if (!seq) return std::unexpected(seq.error());
    std::vector<std::pair<Value, Value>> items;  // key (or index) and value
    switch (seq->kind()) {
      case Value::Kind::kNull:
        break;
      case Value::Kind::kList: {
        std::int64_t i = 0;
        for (const auto& item : seq->list()) items.emplace_back(i++, item);
        break;
      }
      case Value::Kind::kMap:
        for (const auto& [k, v] : seq->map()) items.emplace_back(k, v);
        break;
      default:
        return Err(node.line, fmt::format("cannot loop over a {}", seq->KindName()));
    }
    if (items.empty()) return Scoped(node.empty_body);
    // Looked up before the loop's own scope exists, so it is the enclosing loop's `forloop`, or
    // null in an outermost loop.
    Value parent = Lookup("forloop");
    scopes_.emplace_back();
    const auto n = static_cast<std::int64_t>(items.size());
    Status status = Ok();
    for (std::int64_t i = 0; i < n && status; ++i) {
      // Fetched anew in each pass, since scopes pushed by the body can make the vector reallocate
      // and leave an older reference dangling. The scope is shared by all passes, so a name set in
      // one is still there in the next.
      auto& scope = scopes_.back();
      // For the second of three items, i is 1 and n is 3: Counter 2, Counter0 1, Revcounter 2,
      // Revcounter0 1, First and Last false.
      scope["forloop"] = Value::MakeMap({{"Counter", i + 1},
                                         {"Counter0", i},
                                         {"Revcounter", n - i},
                                         {"Revcounter0", n - i - 1},
                                         {"First", i == 0},
                                         {"Last", i == n - 1},
                                         {"Parentloop", parent}});
      auto& [key, value] = items[static_cast<std::size_t>(i)];
      // With a single loop variable a list gives its items but a map gives its keys. With two, the
      // first is the index or key and the second the value.
      if (node.name2.empty()) {
        scope[node.name] = seq->kind() == Value::Kind::kList ? value : key;
      } else {
        scope[node.name] = key;
        scope[node.name2] = value;
      }
      status = Nodes(node.body);
    }
    scopes_.pop_back();
    return status;
  }

  // Resolves `obj.name`. What does not exist gives null, so templates can probe for optional
  // values; only an object can report an error, which then gets the file and line added.
  Result<Value> Attr(const Expr& e, const Value& obj, std::string_view name) {
    switch (obj.kind()) {
      case Value::Kind::kMap:
        return obj.Get(name);
      case Value::Kind::kObject: {
        auto v = obj.object().Attr(name);
        // A block's errors already name the template and line they come from.
        if (!v && !dynamic_cast<const BlockRef*>(&obj.object())) {
          return Err(e.line, v.error().message());
        }
        return v;
      }
      case Value::Kind::kList: {
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), i);
        // A list takes a decimal index as its attribute: `items.0` is the first item. The whole
        // name must be a number within range, so "2x" or an index past the end gives null.
        if (ec == std::errc() && p == name.data() + name.size() && i >= 0 &&
            i < static_cast<std::int64_t>(obj.list().size())) {
          return obj.list()[static_cast<std::size_t>(i)];
        }
        return Value();
      }
      default:
        return Value();
    }
  }

  Result<Value> Index(const Expr& e, const Value& obj, const Value& key) {
    if (obj.is_null()) return Value();
    if (obj.kind() == Value::Kind::kList && key.kind() == Value::Kind::kInt) {
      auto size = static_cast<std::int64_t>(obj.list().size());
      // Negative indexes count from the end: with three items, -1 becomes 2, while -4 becomes -1
      // and gives null.
      std::int64_t i = key.as_int() < 0 ? key.as_int() + size : key.as_int();
      if (i < 0 || i >= size) return Value();
      return obj.list()[static_cast<std::size_t>(i)];
    }
    if ((obj.kind() == Value::Kind::kMap || obj.kind() == Value::Kind::kObject) && key.is_text()) {
      return Attr(e, obj, key.text());
    }
    return Err(e.line, fmt::format("cannot index a {} with a {}", obj.KindName(), key.KindName()));
  }

  // Evaluates the arguments, then the callee, and calls it. args[0] is the callee and arg_names
  // runs parallel to args, with an empty name marking a positional argument; hence the loop starts
  // at 1.
  Result<Value> Call(const Expr& e) {
    std::vector<Value> args;
    std::vector<NamedArg> named;
    for (std::size_t i = 1; i < e.args.size(); ++i) {
      auto v = Eval(*e.args[i]);
      if (!v) return v;
      if (e.arg_names[i].empty()) {
        args.push_back(std::move(*v));
      } else {
        named.push_back({e.arg_names[i], std::move(*v)});
      }
    }
    const Expr& callee = *e.args[0];
    Value fn;
    std::string what;
    if (callee.kind == Expr::Kind::kAttr) {
      auto obj = Eval(*callee.args[0]);
      if (!obj) return obj;
      what = callee.name;
      // Methods of objects go through CallMethod and take positional arguments only. A map falls
      // through to Attr instead, which is how a macro from a named import is found.
      if (obj->kind() == Value::Kind::kObject) {
        if (!named.empty()) return Err(e.line, fmt::format("'{}' takes no named arguments", what));
        auto v = obj->object().CallMethod(callee.name, args);
        if (!v) return Err(e.line, fmt::format("{}: {}", what, v.error().message()));
        return v;
      }
      auto v = Attr(callee, *obj, callee.name);
      if (!v) return v;
      fn = std::move(*v);
    } else {
      what = callee.kind == Expr::Kind::kName ? callee.name : std::string("expression");
      auto v = Eval(callee);
      if (!v) return v;
      fn = std::move(*v);
    }
    if (fn.kind() != Value::Kind::kCallable) {
      return Err(e.line, fmt::format("'{}' is not a function", what));
    }
    auto result = fn.callable().Call(args, named);
    // A macro's errors already carry the file and line inside the macro; adding the call's
    // position would put two prefixes on them.
    if (!result && !dynamic_cast<const MacroCallable*>(&fn.callable())) {
      return Err(e.line, fmt::format("{}: {}", what, result.error().message()));
    }
    return result;
  }

  Result<Value> Arithmetic(const Expr& e, const Value& a, const Value& b) {
    const std::string& op = e.name;
    using K = Value::Kind;
    if (op == "+" && a.is_text() && b.is_text()) {
      // The sum is kSafe only if both sides are. Joining kSafe "<b>" with a plain string gives a
      // plain string, so the output node escapes all of it, markup included.
      if (a.kind() == K::kSafe && b.kind() == K::kSafe) return Value::Safe(a.text() + b.text());
      return Value(a.text() + b.text());
    }
    if (op == "+" && a.kind() == K::kList && b.kind() == K::kList) {
      Value::List l = a.list();
      l.insert(l.end(), b.list().begin(), b.list().end());
      return Value(std::move(l));
    }
    if (!a.is_number() || !b.is_number()) {
      return Err(e.line, fmt::format("cannot apply '{}' to a {} and a {}", op, a.KindName(),
                                     b.KindName()));
    }
    if (a.kind() == K::kInt && b.kind() == K::kInt) {
      std::int64_t x = a.as_int(), y = b.as_int(), r = 0;
      bool overflow = false;
      if (op == "+") {
        overflow = __builtin_add_overflow(x, y, &r);
      } else if (op == "-") {
        overflow = __builtin_sub_overflow(x, y, &r);
      } else if (op == "*") {
        overflow = __builtin_mul_overflow(x, y, &r);
      } else {
        if (y == 0) return Err(e.line, "division by zero");
        // The quotient does not fit in 64 bits, and both `/` and `%` are undefined for this pair
        // in C++, so it must be caught before dividing.
        if (x == INT64_MIN && y == -1) {
          overflow = true;
        } else {
          // Integer division truncates towards zero: 7 / 2 is 3, -7 / 2 is -3 and -7 % 2 is -1.
          // One float operand sends the expression to the code below, where 7 / 2.0 is 3.5.
          r = op == "/" ? x / y : x % y;
        }
      }
      if (overflow) return Err(e.line, fmt::format("integer overflow in '{}'", op));
      return Value(r);
    }
    double x = a.ToDouble(), y = b.ToDouble();
    if (op == "+") return Value(x + y);
    if (op == "-") return Value(x - y);
    if (op == "*") return Value(x * y);
    if (op == "/") {
      if (y == 0) return Err(e.line, "division by zero");
      return Value(x / y);
    }
    return Err(e.line, "'%' needs integers");
  }

  Result<Value> Compare(const Expr& e, const Value& a, const Value& b) {
    const std::string& op = e.name;
    if (op == "==") return Value(a == b);
    if (op == "!=") return Value(!(a == b));
    // Looks for an equal item in a list, a key in a map or a substring in text. Null contains
    // nothing, so `in` gives false and `not in` gives true without an error.
    if (op == "in" || op == "not in") {
      bool found = false;
      if (b.kind() == Value::Kind::kList) {
        found = std::ranges::find(b.list(), a) != b.list().end();
      } else if (b.kind() == Value::Kind::kMap && a.is_text()) {
        found = b.map().contains(a.text());
      } else if (b.is_text() && a.is_text()) {
        found = b.text().find(a.text()) != std::string::npos;
      } else if (!b.is_null()) {
        return Err(e.line, fmt::format("cannot look for a {} in a {}", a.KindName(), b.KindName()));
      }
      return Value(op == "in" ? found : !found);
    }
    int c = 0;
    if (a.is_number() && b.is_number()) {
      // Two integers are compared as integers, because large ones can lose digits as doubles and
      // appear equal.
      if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) {
        c = a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
      } else {
        double x = a.ToDouble(), y = b.ToDouble();
        c = x < y ? -1 : x > y ? 1 : 0;
      }
    } else if (a.is_text() && b.is_text()) {
      c = a.text().compare(b.text());
    } else {
      return Err(e.line, fmt::format("cannot compare a {} and a {}", a.KindName(), b.KindName()));
    }
    if (op == "<") return Value(c < 0);
    if (op == ">") return Value(c > 0);
    if (op == "<=") return Value(c <= 0);
    return Value(c >= 0);
  }

 public:
  // Evaluates an expression recursively; the first error ends it and is passed up unchanged.
  Result<Value> Eval(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::kLiteral:
        return e.literal;
      case Expr::Kind::kName:
        return Lookup(e.name);
      case Expr::Kind::kAttr: {
        auto obj = Eval(*e.args[0]);
        if (!obj) return obj;
        return Attr(e, *obj, e.name);
      }
      case Expr::Kind::kIndex: {
        auto obj = Eval(*e.args[0]);
        if (!obj) return obj;
        auto key = Eval(*e.args[1]);
        if (!key) return key;
        return Index(e, *obj, *key);
      }
      case Expr::Kind::kCall:
        return Call(e);
      case Expr::Kind::kFilter: {
        auto in = Eval(*e.args[0]);
        if (!in) return in;
        std::vector<Value> args;
        if (e.args.size() > 1) {
          auto arg = Eval(*e.args[1]);
          if (!arg) return arg;
          args.push_back(std::move(*arg));
        }
        // The filter was resolved at parse time, so there is no lookup here. It gets at most one
        // argument besides its input, and its errors gain the position of the expression.
        auto out = (*e.filter)(*in, args);
        if (!out) return Err(e.line, fmt::format("filter '{}': {}", e.name, out.error().message()));
        return out;
      }
      case Expr::Kind::kUnary: {
        auto v = Eval(*e.args[0]);
        if (!v) return v;
        if (e.name == "not") return Value(!v->Truthy());
        // INT64_MIN has no positive counterpart in 64 bits, so it falls through to the error.
        if (v->kind() == Value::Kind::kInt && v->as_int() != INT64_MIN) return Value(-v->as_int());
        if (v->kind() == Value::Kind::kDouble) return Value(-v->as_double());
        return Err(e.line, fmt::format("cannot negate a {}", v->KindName()));
      }
      case Expr::Kind::kBinary: {
        auto a = Eval(*e.args[0]);
        if (!a) return a;
        // `and` and `or` return one of their operands, not a bool, and leave the right one
        // unevaluated when the left decides: "" or "guest" gives "guest", 0 and x gives 0.
        if (e.name == "and") return a->Truthy() ? Eval(*e.args[1]) : a;
        if (e.name == "or") return a->Truthy() ? a : Eval(*e.args[1]);
        auto b = Eval(*e.args[1]);
        if (!b) return b;
        // The length test keeps operators such as `<=` and `in` out of the character search.
        // Whatever is not one of these five signs goes to Compare.
        if (e.name.size() == 1 && std::string_view("+-*/%").find(e.name[0]) != std::string_view::npos) {
          return Arithmetic(e, *a, *b);
        }
        return Compare(e, *a, *b);
      }
      case Expr::Kind::kList: {
        Value::List l;
        for (const auto& item : e.args) {
          auto v = Eval(*item);
          if (!v) return v;
          l.push_back(std::move(*v));
        }
        return Value(std::move(l));
      }
    }
    return Value();
  }

 private:
  const Engine& engine_;
  const Value::Map& base_;
  std::string* out_;
  std::vector<Value::Map> scopes_;  // innermost last; below them base_, then the globals
  const engine::Template* current_ = nullptr;  // whose nodes are rendering (for errors)
  const BlockTable* blocks_ = nullptr;         // of the inheritance chain rendering
  int depth_ = 0;
};

// Defined after Renderer, as its body needs the complete class.
Result<Value> MacroCallable::Call(Args args, std::span<const NamedArg> named) const {
  return r_->CallMacro(*owner_, *macro_, args, named);
}

Result<Value> BlockRef::Attr(std::string_view name) const {
  if (name != "super") return Value();
  return r_->BlockAt(*table_, name_, index_ + 1);
}

}  // namespace

// Output is appended as it is produced, so after an error `out` still holds what was rendered
// before it, and the caller has to discard that if it does not want a partial page.
Status RenderTemplate(const Engine& engine, const Template& tmpl, const Value::Map& values,
                      std::string& out) {
  Renderer r(engine, values, out);
  return r.Template(tmpl);
}

}  // namespace korvid::web::engine
