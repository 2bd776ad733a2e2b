/*
 * Turns template source into a tree of nodes and expressions by recursive descent. ParseTemplate
 * splits the source, then TemplateParser walks the segments: Body collects nodes and hands tags to
 * Tag, whose helpers call Body again for nested content. They share pos_, depth_ and rest_, so the
 * arguments of a closing tag must be read before another tag is parsed. Expressions go to a new
 * ExprParser per segment, where each precedence level calls the next tighter one. The first error
 * ends the parse. Trees point into the given filters, which must therefore outlive them.
 */
#include "cmd/korvidd/web/engine/parser.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "cmd/korvidd/web/engine/lexer.h"

namespace korvid::web::engine {
namespace {

// Parses the expression tokens of one segment.
class ExprParser {
 public:
  // The token list must not be empty and should end with kEnd, as Tokenize leaves it. The file
  // name and the filters are only borrowed.
  ExprParser(std::string_view file, int line, std::vector<Token> tokens, const Filters& filters)
      : file_(file), line_(line), tokens_(std::move(tokens)), filters_(filters) {}

  // Reading past the end gives the last token, kEnd, so looking ahead needs no bounds check by the
  // caller.
  const Token& Peek(std::size_t ahead = 0) const {
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  bool AtEnd() const { return Peek().kind == Token::Kind::kEnd; }
  // The kind is compared as well as the text, so the quoted string '(' isn't taken for a
  // parenthesis.
  bool IsOp(std::string_view op, std::size_t ahead = 0) const {
    return Peek(ahead).kind == Token::Kind::kOp && Peek(ahead).text == op;
  }
  bool IsName(std::string_view name, std::size_t ahead = 0) const {
    return Peek(ahead).kind == Token::Kind::kName && Peek(ahead).text == name;
  }
  bool Accept(std::string_view op) {
    if (!IsOp(op)) return false;
    ++pos_;
    return true;
  }
  bool AcceptName(std::string_view name) {
    if (!IsName(name)) return false;
    ++pos_;
    return true;
  }

  // The result converts to a failed Result of whatever type the calling method returns, so the
  // same helper serves them all.
  std::unexpected<Error> Err(std::string_view what) const {
    return Fail("{}:{}: {}", file_, line_, what);
  }
  std::unexpected<Error> Unexpected() const {
    if (AtEnd()) return Err("unexpected end of expression");
    return Err(fmt::format("unexpected '{}'", Peek().text));
  }

  Status Expect(std::string_view op) {
    if (!Accept(op)) {
      if (AtEnd()) return Err(fmt::format("expected '{}'", op));
      return Err(fmt::format("expected '{}' but found '{}'", op, Peek().text));
    }
    return Ok();
  }

  // Callers use this after a complete expression; without it, the b in {{ a b }} would be silently
  // ignored.
  Status ExpectEnd() {
    if (!AtEnd()) return Unexpected();
    return Ok();
  }

  Result<std::string> Name() {
    if (Peek().kind != Token::Kind::kName) {
      return AtEnd() ? Err("expected a name") : Err(fmt::format("expected a name, found '{}'",
                                                                Peek().text));
    }
    return tokens_[pos_++].text;
  }

  Result<ExprPtr> Expression() { return Or(); }

 private:
  std::unique_ptr<Expr> Make(Expr::Kind kind, std::string name = {}) const {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line_;
    e->name = std::move(name);
    return e;
  }

  // The operator is kept in name, the left operand in args[0] and the right one in args[1].
  Result<ExprPtr> Binary(std::string op, ExprPtr lhs, ExprPtr rhs) const {
    auto e = Make(Expr::Kind::kBinary, std::move(op));
    e->args.push_back(std::move(lhs));
    e->args.push_back(std::move(rhs));
    return e;
  }

  // The loosest level. Both spellings are stored as "or", so later code has one operator to
  // handle. The loop groups to the left: a or b or c becomes (a or b) or c. A failed lhs ends the
  // loop and is returned as the error.
  Result<ExprPtr> Or() {
    auto lhs = And();
    while (lhs && (AcceptName("or") || Accept("||"))) {
      auto rhs = And();
      if (!rhs) return rhs;
      lhs = Binary("or", std::move(*lhs), std::move(*rhs));
    }
    return lhs;
  }

  // Binds tighter than or: a or b and c becomes a or (b and c).
  Result<ExprPtr> And() {
    auto lhs = Not();
    while (lhs && (AcceptName("and") || Accept("&&"))) {
      auto rhs = Not();
      if (!rhs) return rhs;
      lhs = Binary("and", std::move(*lhs), std::move(*rhs));
    }
    return lhs;
  }

  // Sits between and and the comparisons, so not a == b means not (a == b), while not a and b
  // means (not a) and b. Calling itself allows not not a.
  Result<ExprPtr> Not() {
    if (AcceptName("not") || Accept("!")) {
      auto operand = Not();
      if (!operand) return operand;
      auto e = Make(Expr::Kind::kUnary, "not");
      e->args.push_back(std::move(*operand));
      return e;
    }
    return Comparison();
  }

  // Comparisons chain to the left like arithmetic: 1 < 2 < 3 is parsed as (1 < 2) < 3, not as a
  // range test.
  Result<ExprPtr> Comparison() {
    auto lhs = Additive();
    while (lhs) {
      std::string op;
      if (IsOp("==") || IsOp("!=") || IsOp("<") || IsOp(">") || IsOp("<=") || IsOp(">=")) {
        op = tokens_[pos_++].text;
      } else if (AcceptName("in")) {
        op = "in";
      } else if (IsName("not") && IsName("in", 1)) {
        pos_ += 2;
        op = "not in";
      } else {
        break;
      }
      auto rhs = Additive();
      if (!rhs) return rhs;
      lhs = Binary(op, std::move(*lhs), std::move(*rhs));
    }
    return lhs;
  }

  // The loop, rather than recursion on the right side, makes 10 - 3 - 2 group as (10 - 3) - 2,
  // which is 5 and not 9.
  Result<ExprPtr> Additive() {
    auto lhs = Multiplicative();
    while (lhs && (IsOp("+") || IsOp("-"))) {
      std::string op = tokens_[pos_++].text;
      auto rhs = Multiplicative();
      if (!rhs) return rhs;
      lhs = Binary(op, std::move(*lhs), std::move(*rhs));
    }
    return lhs;
  }

  // Operands come from Unary, so 2 * -3 needs no parentheses.
  Result<ExprPtr> Multiplicative() {
    auto lhs = Unary();
    while (lhs && (IsOp("*") || IsOp("/") || IsOp("%"))) {
      std::string op = tokens_[pos_++].text;
      auto rhs = Unary();
      if (!rhs) return rhs;
      lhs = Binary(op, std::move(*lhs), std::move(*rhs));
    }
    return lhs;
  }

  // The operand takes its filters first, so -x|f means -(x|f). A leading plus is dropped and
  // leaves no node.
  Result<ExprPtr> Unary() {
    if (Accept("-")) {
      auto operand = Unary();
      if (!operand) return operand;
      auto e = Make(Expr::Kind::kUnary, "-");
      e->args.push_back(std::move(*operand));
      return e;
    }
    if (Accept("+")) return Unary();
    return Postfix(true);
  }

  // A primary followed by attribute, index and call suffixes and, when `filters` is set, by
  // filters; a filter's argument is a postfix expression without filters.
  Result<ExprPtr> Postfix(bool filters) {
    auto base = Primary();
    if (!base) return base;
    ExprPtr e = std::move(*base);
    // Each suffix wraps what has been built so far, so the last one written ends up outermost:
    // a.b[0] is an index node around an attribute node around a.
    while (true) {
      if (Accept(".")) {
        // An integer is allowed so that items.0 can name a position. Only the token kind is
        // checked, so words such as in are valid attribute names here.
        if (Peek().kind != Token::Kind::kName && Peek().kind != Token::Kind::kInt) {
          return Err("expected an attribute name after '.'");
        }
        auto attr = Make(Expr::Kind::kAttr, tokens_[pos_++].text);
        attr->args.push_back(std::move(e));
        e = std::move(attr);
      } else if (Accept("[")) {
        auto index = Expression();
        if (!index) return index;
        if (auto s = Expect("]"); !s) return std::unexpected(s.error());
        auto ix = Make(Expr::Kind::kIndex);
        ix->args.push_back(std::move(e));
        ix->args.push_back(std::move(*index));
        e = std::move(ix);
      } else if (Accept("(")) {
        auto call = Make(Expr::Kind::kCall);
        call->args.push_back(std::move(e));
        // args[0] is the callee, so an empty name is added to keep arg_names the same length as
        // args. f(1, x=2) gives args f, 1, 2 and names "", "", "x".
        call->arg_names.emplace_back();
        bool named_seen = false;
        while (!Accept(")")) {
          // More than one entry means an argument was already read, so a comma is due. A comma
          // right before the closing parenthesis is an error, because an expression must follow
          // it.
          if (call->args.size() > 1) {
            if (auto s = Expect(","); !s) return std::unexpected(s.error());
          }
          std::string arg_name;
          // The lexer makes == a single token, so f(a == b) stays a positional argument and only
          // f(a=b) is a named one.
          if (Peek().kind == Token::Kind::kName && IsOp("=", 1)) {
            arg_name = tokens_[pos_].text;
            pos_ += 2;
            named_seen = true;
          } else if (named_seen) {
            return Err("positional argument after a named one");
          }
          auto arg = Expression();
          if (!arg) return arg;
          call->args.push_back(std::move(*arg));
          call->arg_names.push_back(std::move(arg_name));
        }
        e = std::move(call);
      } else if (filters && Accept("|")) {
        auto name = Name();
        if (!name) return std::unexpected(name.error());
        // Filters are looked up while parsing, so an unknown name fails here even in a branch that
        // would never be rendered.
        auto it = filters_.find(*name);
        if (it == filters_.end()) return Err(fmt::format("unknown filter '{}'", *name));
        auto f = Make(Expr::Kind::kFilter, *name);
        // The node keeps the address of the map entry, so the map must outlive the tree and the
        // entry must stay in place.
        f->filter = &it->second;
        f->args.push_back(std::move(e));
        if (Accept(":")) {
          // Filters are switched off for the argument, so in x|join:';'|f the second filter
          // applies to the joined text and not to ';'.
          auto arg = Postfix(false);
          if (!arg) return arg;
          f->args.push_back(std::move(*arg));
        }
        e = std::move(f);
      } else {
        return e;
      }
    }
  }

  Result<ExprPtr> Primary() {
    // The reference stays valid while pos_ moves, because tokens_ isn't changed during parsing.
    const Token& t = Peek();
    switch (t.kind) {
      case Token::Kind::kInt: {
        std::int64_t v = 0;
        // A minus sign is a separate token, so the digits alone must fit a signed 64-bit integer:
        // 9223372036854775807 is accepted and the next number is an error.
        auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
        if (ec != std::errc()) return Err(fmt::format("integer out of range: {}", t.text));
        ++pos_;
        auto e = Make(Expr::Kind::kLiteral);
        e->literal = Value(v);
        return e;
      }
      case Token::Kind::kFloat: {
        ++pos_;
        auto e = Make(Expr::Kind::kLiteral);
        e->literal = Value(std::stod(t.text));
        return e;
      }
      case Token::Kind::kString: {
        ++pos_;
        auto e = Make(Expr::Kind::kLiteral);
        e->literal = Value(t.text);
        return e;
      }
      case Token::Kind::kName: {
        // These names become literals at once, so a template variable called none or True can't be
        // read by its bare name.
        static const std::map<std::string, Value, std::less<>> kConstants = {
            {"true", true},  {"True", true}, {"false", false}, {"False", false},
            {"nil", Value()}, {"none", Value()}, {"None", Value()}};
        ++pos_;
        if (auto it = kConstants.find(t.text); it != kConstants.end()) {
          auto e = Make(Expr::Kind::kLiteral);
          e->literal = it->second;
          return e;
        }
        static const std::set<std::string, std::less<>> kReserved = {"and", "or", "not", "in"};
        if (kReserved.contains(t.text)) {
          // Steps back so that the error names the reserved word itself and not the token after
          // it.
          --pos_;
          return Unexpected();
        }
        return Make(Expr::Kind::kName, t.text);
      }
      case Token::Kind::kOp:
        // Parentheses leave no node of their own; they restart at the loosest level, so (a or b)
        // and c keeps its grouping.
        if (Accept("(")) {
          auto inner = Expression();
          if (!inner) return inner;
          if (auto s = Expect(")"); !s) return std::unexpected(s.error());
          return inner;
        }
        if (Accept("[")) {
          auto list = Make(Expr::Kind::kList);
          // The loop accepts [] as an empty list. After a comma another item must follow, so [1,]
          // is an error.
          while (!Accept("]")) {
            if (!list->args.empty()) {
              if (auto s = Expect(","); !s) return std::unexpected(s.error());
            }
            auto item = Expression();
            if (!item) return item;
            list->args.push_back(std::move(*item));
          }
          return list;
        }
        return Unexpected();
      case Token::Kind::kEnd:
        return Unexpected();
    }
    return Unexpected();
  }

  std::string_view file_;
  int line_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  const Filters& filters_;
};

// Parses the segments of one template into nodes.
class TemplateParser {
 public:
  // Fills tmpl in place; after an error it may hold part of the result and should be dropped, as
  // ParseTemplate does.
  TemplateParser(std::string_view file, std::vector<Segment> segments, const Filters& filters,
                 Template& tmpl)
      : file_(file), segs_(std::move(segments)), filters_(filters), tmpl_(tmpl) {}

  Status Run() {
    std::string end;
    // With no end tags and no opener, running out of input is the normal end, and a stray endif
    // goes on to Tag, which rejects it.
    auto body = Body({}, end, 0, "");
    if (!body) return std::unexpected(body.error());
    tmpl_.body = std::move(*body);
    return Ok();
  }

 private:
  std::unexpected<Error> Err(int line, std::string_view what) const {
    return Fail("{}:{}: {}", file_, line, what);
  }

  Result<ExprParser> Tokens(const Segment& seg, std::string_view text) const {
    auto tokens = Tokenize(file_, seg.line, text);
    if (!tokens) return std::unexpected(tokens.error());
    return ExprParser(file_, seg.line, std::move(*tokens), filters_);
  }

  // Parses nodes until one of `ends` (a tag name) is met; its name goes to `end` and the
  // parser stands on that tag (its arguments unread in segs_[pos_ - 1]). `opener` and
  // `open_line` describe the tag being closed, for the error when the input ends first.
  Result<NodeList> Body(const std::set<std::string_view>& ends, std::string& end, int open_line,
                        std::string_view opener) {
    NodeList out;
    while (pos_ < segs_.size()) {
      // The position moves first, so after a nested Body returns, segs_[pos_ - 1] is the tag that
      // ended it. The reference stays valid, as segs_ never grows.
      const Segment& seg = segs_[pos_++];
      if (seg.kind == Segment::Kind::kText) {
        auto n = NewNode(Node::Kind::kText, seg.line);
        n->name = seg.text;
        out.push_back(std::move(n));
        continue;
      }
      if (seg.kind == Segment::Kind::kVar) {
        auto p = Tokens(seg, seg.text);
        if (!p) return std::unexpected(p.error());
        auto e = p->Expression();
        if (!e) return std::unexpected(e.error());
        if (auto s = p->ExpectEnd(); !s) return std::unexpected(s.error());
        auto n = NewNode(Node::Kind::kOutput, seg.line);
        n->expr = std::move(*e);
        out.push_back(std::move(n));
        continue;
      }
      std::string_view text = seg.text;
      // The tag name runs to the first whitespace, so if(x) without a space is an unknown tag
      // called if(x). A tag with no arguments leaves rest_ empty.
      std::string_view tag = text.substr(0, text.find_first_of(" \t\r\n"));
      rest_ = text.substr(tag.size());
      if (ends.contains(tag)) {
        end = std::string(tag);
        return out;
      }
      // True while only blank text has been collected at the top level. Line breaks and template
      // comments may thus come before extends, but no output or other node.
      bool first = depth_ == 0 && std::ranges::all_of(out, [](const auto& n) {
        return n->kind == Node::Kind::kText &&
               n->name.find_first_not_of(" \t\r\n") == std::string::npos;
      });
      auto node = Tag(seg, tag, first);
      if (!node) return std::unexpected(node.error());
      if (*node) out.push_back(std::move(*node));
    }
    if (!opener.empty()) {
      // The last name in sorted order is shown as the expected one. That is endif among elif, else
      // and endif, and endfor among empty and endfor; a new end name must keep its closer last.
      return Err(open_line, fmt::format("'{}' is never closed (expected '{}')", opener,
                                        *ends.rbegin()));
    }
    return out;
  }

  std::unique_ptr<Node> NewNode(Node::Kind kind, int line) const {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->line = line;
    return n;
  }

  void AddReference(const Expr& e, int line) {
    // Only a name written as plain text is known before rendering; a computed one, such as a
    // variable, is not recorded.
    if (e.kind == Expr::Kind::kLiteral && e.literal.is_text()) {
      tmpl_.references.emplace_back(e.literal.text(), line);
    }
  }

  // Returns null for tags that leave no node (extends).
  Result<std::unique_ptr<Node>> Tag(const Segment& seg, std::string_view tag, bool first) {
    auto p = Tokens(seg, rest_);
    if (!p) return std::unexpected(p.error());
    int line = seg.line;
    if (tag == "if") return If(seg, *p);
    if (tag == "for") return For(seg, *p);
    if (tag == "block") {
      auto name = p->Name();
      if (!name) return std::unexpected(name.error());
      if (auto s = p->ExpectEnd(); !s) return std::unexpected(s.error());
      if (tmpl_.blocks.contains(*name)) return Err(line, fmt::format("block '{}' defined twice", *name));
      auto n = NewNode(Node::Kind::kBlock, line);
      n->name = *name;
      std::string end;
      // While depth_ is above zero, extends and macro are refused and imports don't count as
      // top-level. It is lowered before the error check, so both outcomes restore it.
      ++depth_;
      auto body = Body({"endblock"}, end, line, "block");
      --depth_;
      if (!body) return std::unexpected(body.error());
      // Body left rest_ at the arguments of endblock. The block name may be repeated there, but
      // then it must match.
      auto endp = Tokens(segs_[pos_ - 1], rest_);
      if (!endp) return std::unexpected(endp.error());
      if (!endp->AtEnd()) {
        auto end_name = endp->Name();
        if (!end_name || *end_name != *name) {
          return Err(segs_[pos_ - 1].line, fmt::format("'endblock' does not close block '{}'", *name));
        }
      }
      n->body = std::move(*body);
      // The tree owns the node and the map only points to it. Moving the unique_ptr into a
      // parent's list doesn't move the node, so the pointer holds.
      tmpl_.blocks[n->name] = n.get();
      return n;
    }
    if (tag == "extends") {
      // extends leaves no node, so a second one would still count as first; the check of
      // tmpl_.extends catches it.
      if (!first || tmpl_.extends) return Err(line, "'extends' must be the first tag");
      auto e = p->Expression();
      if (!e) return std::unexpected(e.error());
      if (auto s = p->ExpectEnd(); !s) return std::unexpected(s.error());
      AddReference(**e, line);
      tmpl_.extends = std::move(*e);
      return nullptr;
    }
    if (tag == "include") {
      auto e = p->Expression();
      if (!e) return std::unexpected(e.error());
      if (auto s = p->ExpectEnd(); !s) return std::unexpected(s.error());
      AddReference(**e, line);
      auto n = NewNode(Node::Kind::kInclude, line);
      n->expr = std::move(*e);
      return n;
    }
    if (tag == "import") return Import(seg, *p);
    if (tag == "macro") return Macro(seg, *p);
    if (tag == "set") {
      auto name = p->Name();
      if (!name) return std::unexpected(name.error());
      if (auto s = p->Expect("="); !s) return std::unexpected(s.error());
      auto e = p->Expression();
      if (!e) return std::unexpected(e.error());
      if (auto s = p->ExpectEnd(); !s) return std::unexpected(s.error());
      auto n = NewNode(Node::Kind::kSet, line);
      n->bindings.emplace_back(*name, std::move(*e));
      return n;
    }
    if (tag == "with") {
      auto n = NewNode(Node::Kind::kWith, line);
      while (!p->AtEnd()) {
        // The comma is optional: with a=1 b=2 and with a=1, b=2 give the same bindings.
        if (!n->bindings.empty()) p->Accept(",");
        auto name = p->Name();
        if (!name) return std::unexpected(name.error());
        if (auto s = p->Expect("="); !s) return std::unexpected(s.error());
        auto e = p->Expression();
        if (!e) return std::unexpected(e.error());
        n->bindings.emplace_back(*name, std::move(*e));
      }
      if (n->bindings.empty()) return Err(line, "'with' needs at least one name = value");
      std::string end;
      ++depth_;
      auto body = Body({"endwith"}, end, line, "with");
      --depth_;
      if (!body) return std::unexpected(body.error());
      n->body = std::move(*body);
      return n;
    }
    static const std::set<std::string_view> kEnds = {"elif",   "else",     "endif",   "endfor",
                                                     "empty",  "endblock", "endmacro", "endwith"};
    // Reached when a closing or middle tag turns up where no enclosing Body waits for it, such as
    // endfor inside an if.
    if (kEnds.contains(tag)) return Err(line, fmt::format("unexpected tag '{}'", tag));
    return Err(line, fmt::format("unknown tag '{}'", tag));
  }

  // Builds one list of condition and body pairs in source order. For if a, elif b, else it holds
  // a, b and a null condition, so a null condition marks the else branch.
  Result<std::unique_ptr<Node>> If(const Segment& seg, ExprParser& p) {
    auto n = NewNode(Node::Kind::kIf, seg.line);
    auto cond = p.Expression();
    if (!cond) return std::unexpected(cond.error());
    if (auto s = p.ExpectEnd(); !s) return std::unexpected(s.error());
    ExprPtr current = std::move(*cond);
    bool in_else = false;
    while (true) {
      std::string end;
      ++depth_;
      // After else only endif is accepted, so a second else or a later elif becomes an unexpected
      // tag. Errors for missing input point to the opening if.
      auto body = in_else ? Body({"endif"}, end, seg.line, "if")
                          : Body({"elif", "else", "endif"}, end, seg.line, "if");
      --depth_;
      if (!body) return std::unexpected(body.error());
      n->branches.emplace_back(std::move(current), std::move(*body));
      if (end == "endif") return n;
      const Segment& at = segs_[pos_ - 1];
      auto q = Tokens(at, rest_);
      if (!q) return std::unexpected(q.error());
      if (end == "else") {
        if (auto s = q->ExpectEnd(); !s) return std::unexpected(s.error());
        in_else = true;
        current = nullptr;
      } else {
        auto c = q->Expression();
        if (!c) return std::unexpected(c.error());
        if (auto s = q->ExpectEnd(); !s) return std::unexpected(s.error());
        current = std::move(*c);
      }
    }
  }

  Result<std::unique_ptr<Node>> For(const Segment& seg, ExprParser& p) {
    auto n = NewNode(Node::Kind::kFor, seg.line);
    auto first = p.Name();
    if (!first) return std::unexpected(first.error());
    n->name = *first;
    // The second loop name is optional; name2 keeps its initial value when only one is given.
    if (p.Accept(",")) {
      auto second = p.Name();
      if (!second) return std::unexpected(second.error());
      n->name2 = *second;
    }
    if (!p.AcceptName("in")) return Err(seg.line, "expected 'in' in 'for'");
    auto seq = p.Expression();
    if (!seq) return std::unexpected(seq.error());
    if (auto s = p.ExpectEnd(); !s) return std::unexpected(s.error());
    n->expr = std::move(*seq);
    std::string end;
    ++depth_;
    auto body = Body({"empty", "endfor"}, end, seg.line, "for");
    // The result variable is reused for the part after empty, so a failure in either part reaches
    // the single check below, after depth_ is restored.
    if (body && end == "empty") {
      n->body = std::move(*body);
      body = Body({"endfor"}, end, seg.line, "for");
      if (body) n->empty_body = std::move(*body);
    } else if (body) {
      n->body = std::move(*body);
    }
    --depth_;
    if (!body) return std::unexpected(body.error());
    return n;
  }

  // Handles two forms. import "f" as x sets name and leaves imports empty. import "f" a, b as c
  // leaves name unset and stores the pairs a, a and b, c, source name first.
  Result<std::unique_ptr<Node>> Import(const Segment& seg, ExprParser& p) {
    auto n = NewNode(Node::Kind::kImport, seg.line);
    auto file = p.Expression();
    if (!file) return std::unexpected(file.error());
    AddReference(**file, seg.line);
    n->expr = std::move(*file);
    if (p.AcceptName("as")) {
      auto alias = p.Name();
      if (!alias) return std::unexpected(alias.error());
      n->name = *alias;
    } else {
      do {
        auto name = p.Name();
        if (!name) return std::unexpected(name.error());
        std::string local = *name;
        if (p.AcceptName("as")) {
          auto alias = p.Name();
          if (!alias) return std::unexpected(alias.error());
          local = *alias;
        }
        n->imports.emplace_back(*name, local);
      } while (p.Accept(","));
    }
    if (auto s = p.ExpectEnd(); !s) return std::unexpected(s.error());
    // Imports inside a block, loop or other tag are left out of this list and exist only as nodes
    // in the tree.
    if (depth_ == 0) tmpl_.top_imports.push_back(n.get());
    return n;
  }

  Result<std::unique_ptr<Node>> Macro(const Segment& seg, ExprParser& p) {
    if (depth_ != 0) return Err(seg.line, "'macro' must be at the top level of a template");
    auto n = NewNode(Node::Kind::kMacro, seg.line);
    auto name = p.Name();
    if (!name) return std::unexpected(name.error());
    n->name = *name;
    if (auto s = p.Expect("("); !s) return std::unexpected(s.error());
    // Parameters are kept in written order, with a null default where none was given: m(a, b=2)
    // stores a with null and b with the literal 2.
    while (!p.Accept(")")) {
      if (!n->bindings.empty()) {
        if (auto s = p.Expect(","); !s) return std::unexpected(s.error());
      }
      auto param = p.Name();
      if (!param) return std::unexpected(param.error());
      ExprPtr def;
      if (p.Accept("=")) {
        auto d = p.Expression();
        if (!d) return std::unexpected(d.error());
        def = std::move(*d);
      }
      n->bindings.emplace_back(*param, std::move(def));
    }
    if (auto s = p.ExpectEnd(); !s) return std::unexpected(s.error());
    // Checking before the body is enough, since the raised depth_ keeps another macro from being
    // defined inside it.
    if (tmpl_.macros.contains(n->name)) {
      return Err(seg.line, fmt::format("macro '{}' defined twice", n->name));
    }
    std::string end;
    ++depth_;
    auto body = Body({"endmacro"}, end, seg.line, "macro");
    --depth_;
    if (!body) return std::unexpected(body.error());
    n->body = std::move(*body);
    tmpl_.macros[n->name] = n.get();
    return n;
  }

  std::string_view file_;
  std::vector<Segment> segs_;
  std::size_t pos_ = 0;
  int depth_ = 0;          // nesting of the tag being parsed; 0 at the top level
  std::string_view rest_;  // the arguments of the last tag read
  const Filters& filters_;
  Template& tmpl_;
};

}  // namespace

// Returns a complete template or the first error, with no partial result. The file name is copied
// into the template, but the filters are only pointed to.
Result<std::unique_ptr<Template>> ParseTemplate(std::string_view file, std::string_view source,
                                                const Filters& filters) {
  auto segments = SplitTemplate(file, source);
  if (!segments) return std::unexpected(segments.error());
  auto tmpl = std::make_unique<Template>();
  tmpl->file = std::string(file);
  // The parser writes through a reference to the heap object, so handing the unique_ptr to the
  // caller leaves the pointers in blocks, macros and top_imports valid.
  TemplateParser parser(file, std::move(*segments), filters, *tmpl);
  if (auto s = parser.Run(); !s) return std::unexpected(s.error());
  return tmpl;
}

}  // namespace korvid::web::engine
