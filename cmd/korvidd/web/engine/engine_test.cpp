/*
 * Checks the template engine from source text to rendered output, through Create and Render alone.
 * Most tests are tables of small templates that RunCases builds one engine each for and renders
 * with the values from Context, comparing the exact output or a part of the error. The later tests
 * build engines of several templates to cover inheritance, imports, error positions, registered
 * filters and globals, and rendering from several threads. The tables depend on the names and
 * values in Context, so a change there can alter the expected text of many cases.
 */
#include "cmd/korvidd/web/engine/engine.h"

#include <thread>

#include <gtest/gtest.h>

namespace korvid::web::engine {
namespace {

// Stands in for the session: T(format, args...) substitutes %s and %d in order.
class FakeSession final : public Object {
 public:
  // An unknown attribute gives a default Value and no error, unlike an unknown method, which fails
  // the render.
  Result<Value> Attr(std::string_view name) const override {
    if (name == "Language") return Value("en_US");
    return Value();
  }
  Result<Value> CallMethod(std::string_view name, Args args) const override {
    if (name != "T") return Fail("no method '{}'", name);
    // Keeps args[0] below from being read when the call has no arguments.
    if (args.empty()) return Fail("T needs a text");
    std::string out, format = args[0].ToString();
    std::size_t next = 1;
    for (std::size_t i = 0; i < format.size(); ++i) {
      // The character after '%' is skipped without being looked at, so %s and %d act alike. With
      // "Hello %s, you have %d", "ann" and 5, next goes from 1 to 3 and the result is "Hello ann,
      // you have 5". A '%' at the end of the text, or one left when the arguments have run out, is
      // copied as it stands.
      if (format[i] == '%' && i + 1 < format.size() && next < args.size()) {
        out += args[next++].ToString();
        ++i;
      } else {
        out += format[i];
      }
    }
    // Returned as a plain string, not a SafeString, so the template escapes the whole text,
    // including any markup in the format: '<b>%s</b>' prints its own tags as entities.
    return Value(out);
  }
};

const char kHostile[] = "<script>alert(1)</script>";
// Only the angle brackets differ from kHostile; parentheses and the slash need no entity.
const char kHostileEscaped[] = "&lt;script&gt;alert(1)&lt;/script&gt;";

// The values every RunCases template sees. "braces" holds template syntax, to show that printed
// values are not parsed again. Several cases need a name to be absent: "missing" and "last" must
// print nothing and "nofn" must not be callable, so none of these may be added here.
Value::Map Context() {
  return {
      {"hostile", kHostile},
      {"quote", "\"'&"},
      {"braces", "{{ n }}{% if %}"},
      {"items", Value::List{1, 2, 3}},
      {"empty", Value::List{}},
      {"m", Value::MakeMap({{"a", 1}, {"b", 2}})},
      {"user", Value::MakeMap({{"Name", "ann"}, {"Tags", Value::List{"x", "y"}}})},
      {"sess", Value(std::shared_ptr<const Object>(std::make_shared<FakeSession>()))},
      {"fns", Value::MakeMap({{"count", Value::Fn([](Args a) -> Result<Value> {
                                 // Returns how many positional arguments arrived, so fns.count(1,
                                 // 'b', [3]) prints 3: a list counts as one argument.
                                 return Value(a.size());
                               })}})},
      {"n", 5},
      {"f", 2.5},
      {"yes", true},
      {"nothing", nullptr},
  };
}

struct Case {
  const char* source;
  const char* want;  // "ERR:<text>": rendering or loading fails with an error containing it
};

// Runs each case in an engine of its own, so a macro or block defined by one source cannot affect
// the next. The single template is stored as "t.html" and rendered as "t", which also uses the
// lookup without extension and explains the "t.html:<line>" in the expected errors.
void RunCases(std::initializer_list<Case> cases) {
  const Value::Map values = Context();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::string_view want = c.want;
    auto engine = Engine::Create({{"t.html", c.source}}, {});
    // A Create error is folded into the same result as a render error, so a case need not say at
    // which stage it fails. Dereferencing the engine is left to the branch where Create succeeded.
    Result<std::string> got = engine ? (*engine)->Render("t", values)
                                     : Result<std::string>(std::unexpected(engine.error()));
    if (want.starts_with("ERR:")) {
      // A failed ASSERT returns from RunCases, so the remaining cases of the table are not run; a
      // failed EXPECT lets them go on.
      ASSERT_FALSE(got.has_value()) << *got;
      // substr(4) drops the "ERR:" prefix. The rest only has to occur somewhere in the message, so
      // a case may leave out the file and line.
      EXPECT_NE(got.error().message().find(want.substr(4)), std::string::npos)
          << got.error().message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(EngineTest, PrintedValuesAreEscapedUnlessSafe) {
  const std::string h = kHostileEscaped;
  RunCases({
      {"{{ hostile }}", kHostileEscaped},
      {"<a title=\"{{ quote }}\">", "<a title=\"&#34;&#39;&amp;\">"},
      {"{{ braces }}", "{{ n }}{% if %}"},
      {"{{ hostile|safe }}", kHostile},
      {"{{ hostile|escape }}", kHostileEscaped},  // escaped once, not twice
      {"{{ hostile|escape|escape }}", kHostileEscaped},
      {"{{ hostile|upper|lower }}", kHostileEscaped},
      {"{{ nothing|default:hostile }}", kHostileEscaped},
      {"{{ sess.T(hostile) }}", kHostileEscaped},
      {"{{ sess.T('<b>%s</b>', hostile) }}", "&lt;b&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;/b&gt;"},
      {"{{ [hostile, quote]|join:',' }}", "&lt;script&gt;alert(1)&lt;/script&gt;,&#34;&#39;&amp;"},
      {"{{ 'x' + hostile }}", "x&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"{{ hostile|safe + hostile }}", "&lt;script&gt;alert(1)&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"{{ hostile|linebreaksbr }}", kHostileEscaped},
      {"{% macro m(x) %}<b>{{ x }}</b>{% endmacro %}{{ m(hostile) }}",
       "<b>&lt;script&gt;alert(1)&lt;/script&gt;</b>"},
      {"{% for t in [hostile] %}{{ t }}{% endfor %}", kHostileEscaped},
      // Inside <script> and attributes: nothing can close the string, the tag or the attribute.
      {"{{ hostile|escapejs }}", "\\u003Cscript\\u003Ealert(1)\\u003C/script\\u003E"},
      {"{{ quote|escapejs }}", "\\u0022\\u0027\\u0026"},
      {"{{ hostile|json }}", "\"\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""},
      {"{{ quote|json }}", "\"\\\"\\u0027\\u0026\""},
      {"{{ m|json }}", "{\"a\":1,\"b\":2}"},
      {"{{ 'a b&c/\xC3\xA9\"'|urlencode }}", "a%20b%26c%2F%C3%A9%22"},
  });
}

// The loop case prints Counter, Counter0, an F or L mark and the item: the first pass gives
// "10F1;", the second "212;" and the third "32L3;". In the nested loops only the outer first item
// with the inner last one passes the test, hence "13". Names set inside a for or with body end
// with it, which the empty brackets show, while a second set at the same level replaces the first
// value. A macro may be called above its definition.
TEST(EngineTest, Tags) {
  RunCases({
      {"{% if n > 10 %}a{% elif n > 3 %}b{% else %}c{% endif %}", "b"},
      {"{% if nothing %}a{% elif false %}b{% else %}c{% endif %}", "c"},
      {"{% if yes %}a{% endif %}{% if empty %}b{% endif %}", "a"},
      {"{% for i in items %}{{ forloop.Counter }}{{ forloop.Counter0 }}"
       "{% if forloop.First %}F{% endif %}{% if forloop.Last %}L{% endif %}{{ i }};{% endfor %}",
       "10F1;212;32L3;"},
      {"{% for k, v in m %}{{ k }}={{ v }},{% endfor %}", "a=1,b=2,"},
      {"{% for k in m %}{{ k }}{% endfor %}", "ab"},
      {"{% for i, t in user.Tags %}{{ i }}{{ t }}{% endfor %}", "0x1y"},
      {"{% for i in empty %}x{% empty %}none{% endfor %}", "none"},
      {"{% for i in nothing %}x{% empty %}none{% endfor %}", "none"},
      {"{% for a in items %}{% for b in items %}{% if forloop.Parentloop.First and forloop.Last %}"
       "{{ a }}{{ b }}{% endif %}{% endfor %}{% endfor %}",
       "13"},
      {"{% for i in items %}{% set last = i %}{% endfor %}[{{ last }}]{{ i }}", "[]"},
      {"{% set x = n * 2 %}{{ x }}{% set x = x + 1 %}{{ x }}", "1011"},
      {"{% with a=1, b=\"z\" %}{{ a }}{{ b }}{% endwith %}[{{ a }}]", "1z[]"},
      {"a{# hidden {{ n }} {% if %} #}b", "ab"},
      {"a  {%- if true -%}  b  {%- endif -%}  c", "abc"},
      {"x \n {{- n -}} \n y", "x5y"},
      {"{% macro greet(who, greeting='Hello', mark='!') %}{{ greeting }} {{ who }}{{ mark }}"
       "{% endmacro %}{{ greet('ann') }}|{{ greet('bob', 'Hi') }}|{{ greet('cy', mark='?') }}",
       "Hello ann!|Hi bob!|Hello cy?"},
      {"{{ twice(n) }}{% macro twice(x) %}{{ x * 2 }}{% endmacro %}", "10"},
      {"{% macro inner() %}[{{ n }}]{% endmacro %}{% macro outer() %}{{ inner() }}{% endmacro %}"
       "{{ outer() }}",
       "[5]"},
  });
}

// Two integers divide to an integer, so 7 / 2 is 3, while 7.0 / 2 is 3.5. A filter binds tighter
// than a unary minus: -items|length negates the length 3 and gives -3. The operators "and" and
// "or" return an operand and not a boolean, so nothing or 'd' prints d. Missing names, attributes
// and out-of-range indexes print as nothing, even when chained.
TEST(EngineTest, Expressions) {
  RunCases({
      {"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 7 / 2 }} {{ 7.0 / 2 }} {{ 7 % 3 }} {{ -n + 1 }}",
       "7 9 3 3.5 1 -4"},
      {"{{ f * 2 }} {{ 1.5 }} {{ 'a' + \"b\" }} {{ 'it\\'s' }}", "5 1.5 ab it&#39;s"},
      {"{{ true }} {{ false }} {{ nil }}|{{ None }}|", "true false ||"},
      {"{{ 1 == 1.0 }} {{ n != 5 }} {{ n <= 5 and n >= 5 }} {{ 'b' > 'a' }} {{ 2 < 1 }}",
       "true false true true false"},
      {"{{ not yes }} {{ not nothing }} {{ nothing or 'd' }} {{ yes and 'e' }} {{ !yes }}",
       "false true d e false"},
      {"{{ 2 in items }} {{ 'a' in m }} {{ 'nn' in 'ann' }} {{ 9 not in items }} {{ 1 in nothing }}",
       "true true true true false"},
      {"{{ user.Name }} {{ user['Name'] }} {{ user.Tags[1] }} {{ items[-1] }} {{ items.0 }}",
       "ann ann y 3 1"},
      {"[{{ user.Missing.Deeper }}{{ missing }}{{ items[9] }}{{ nothing.x }}]", "[]"},
      {"{{ sess.T(\"Hello %s, you have %d\", user.Name, n) }} {{ sess.Language }}",
       "Hello ann, you have 5 en_US"},
      {"{{ fns.count(1, 'b', [3]) }} {{ fns.count() }} {{ fns['count'](1) }}", "3 0 1"},
      {"{{ items|length > 2 }} {{ user.Name|upper }} {{ -items|length }}", "true ANN -3"},
      {"{{ [1, 'a'] + [n] }}", "[1, &#34;a&#34;, 5]"},
  });
}

// Lengths count characters and not bytes: the word with the two-byte é has length 5. The limit of
// truncatechars includes the ellipsis, so 'abcdef' cut to 4 keeps three letters, and 'abc' is left
// alone. default replaces an empty text as well as null, whereas default_if_none keeps 0. yesno
// picks its third word for null.
TEST(EngineTest, BuiltinFilters) {
  RunCases({
      {"{{ nothing|default:\"-\" }} {{ ''|default:'-' }} {{ 0|default_if_none:'-' }} "
       "{{ nothing|default_if_none:'-' }}",
       "- - 0 -"},
      {"{{ 'h\xC3\xA9llo'|length }} {{ m|length }} {{ nothing|length }}", "5 2 0"},
      {"{{ user.Tags|join:', ' }} {{ 'a;b'|split:';'|last }} {{ items|first }} {{ 'xyz'|last }}",
       "x, y b 1 z"},
      {"{{ 'hello wORLD'|title }} {{ 'ab'|capfirst }} [{{ '  a b \n'|trim }}]",
       "Hello World Ab [a b]"},
      {"{{ 'abcdef'|truncatechars:4 }} {{ 'abc'|truncatechars:4 }}", "abc\xE2\x80\xA6 abc"},
      {"{{ 3.14159|floatformat:2 }} {{ 2|floatformat }}", "3.14 2.0"},
      {"{{ '42'|integer + 1 }} {{ '2.5'|float * 2 }} {{ n|string + '!' }}", "43 5 5!"},
      {"{{ yes|yesno:'on,off' }} {{ nothing|yesno:'y,n,?' }} {{ 0|yesno }}", "on ? no"},
      {"{{ n|add:2 }} {{ 'a'|add:'b' }}", "7 ab"},
      {"{{ 'a\\nb'|linebreaksbr }}", "a<br>b"},
  });
}

TEST(EngineTest, ErrorsNameFileAndLine) {
  RunCases({
      {"a\nb\n{% for x in items %}\n{% endfo %}", "ERR:t.html:4: unknown tag 'endfo'"},
      {"\n{% if n %}\nx", "ERR:t.html:2: 'if' is never closed (expected 'endif')"},
      {"{% for x in items %}{% endif %}", "ERR:t.html:1: unexpected tag 'endif'"},
      {"\n\n{{ n|nofilter }}", "ERR:t.html:3: unknown filter 'nofilter'"},
      {"{{ n + }}", "ERR:t.html:1: unexpected end of expression"},
      {"{{ n n }}", "ERR:t.html:1: unexpected 'n'"},
      {"{{ 'abc }}", "ERR:unterminated string"},
      {"x\n{{ n", "ERR:t.html:2: '{{' is never closed"},
      {"{# x", "ERR:comment is never closed"},
      {"{% include 'nope' %}", "ERR:t.html:1: template 'nope' not found"},
      {"{% block a %}{% endblock %}{% block a %}{% endblock %}", "ERR:block 'a' defined twice"},
      {"{% block a %}{% endblock b %}", "ERR:'endblock' does not close block 'a'"},
      {"{% if n %}{% macro m() %}{% endmacro %}{% endif %}", "ERR:must be at the top level"},
      {"x{% extends 't' %}", "ERR:'extends' must be the first tag"},
      {"{% for x of items %}{% endfor %}", "ERR:expected 'in'"},
      {"{% import 't' nomacro %}", "ERR:t.html:1: template 't.html' has no macro 'nomacro'"},
      // Found while rendering.
      {"\n{{ 1 / 0 }}", "ERR:t.html:2: division by zero"},
      {"{{ 9223372036854775807 + 1 }}", "ERR:integer overflow"},
      {"{{ items < 'a' }}", "ERR:cannot compare a list and a string"},
      {"{{ nofn() }}", "ERR:t.html:1: 'nofn' is not a function"},
      {"{{ sess.Nope() }}", "ERR:t.html:1: Nope: no method 'Nope'"},
      {"{% for x in n %}{% endfor %}", "ERR:cannot loop over a int"},
      {"{% macro m() %}{% endmacro %}{{ m(1) }}", "ERR:macro 'm' takes 0 arguments, got 1"},
      {"{% macro m(a) %}{% endmacro %}{{ m(b=1) }}", "ERR:macro 'm' has no argument 'b'"},
      {"{{ fns.count(a=1) }}", "ERR:unexpected named argument 'a'"},
      {"{{ 'x'|integer }}", "ERR:filter 'integer': 'x' is no integer"},
  });
}

// Inheritance over three levels, block.super, includes seeing the page's values, macros
// imported by name, under another name and as a whole file.
TEST(EngineTest, InheritanceIncludesAndMacros) {
  // page extends mid, which extends layout, and page overrides a block nested in one that mid
  // overrides. page refers to templates with and without the extension. The text after its last
  // block must not appear in the output.
  TemplateSet set = {
      {"layout.html",
       "<title>{% block title %}Korvid{% endblock %}</title>"
       "<main>{% block content %}{% endblock %}</main>{% include 'parts/footer' %}"},
      {"mid.html",
       "{% extends 'layout.html' %}{% block title %}Mid - {{ block.super }}{% endblock %}"
       "{% block content %}<nav>{% block nav %}N{% endblock %}</nav>{% endblock %}"},
      {"page.html",
       "{% extends 'mid' %}{% import 'macros/forms' field, label as lbl %}"
       "{% import 'macros/forms' as forms %}{% set who = 'p' %}"
       "{% block nav %}{{ block.super }}+{{ field('q', value=user) }}{{ lbl(who) }}"
       "{{ forms.label('w', cls='c') }}{% endblock %}outside of blocks"},
      {"parts/footer.html", "<footer>{{ user }}{% if who %}/{{ who }}{% endif %}</footer>"},
      {"macros/forms.html",
       "{% import 'macros/base' cls_of %}"
       "{% macro field(name, value='') %}<input name=\"{{ name }}\" value=\"{{ value }}\">"
       "{% endmacro %}"
       "{% macro label(t, cls='l') %}<label class=\"{{ cls_of(cls) }}\">{{ t }}</label>"
       "{% endmacro %}"},
      {"macros/base.html", "{% macro cls_of(c) %}k-{{ c }}{% endmacro %}"},
  };
  auto engine = Engine::Create(set, {});
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  auto page = (*engine)->Render("page.html", {{"user", "<b>"}});
  ASSERT_TRUE(page.has_value()) << page.error().message();
  // The title is mid's "Mid - " followed by layout's "Korvid" through block.super. In nav, "N"
  // comes from mid in the same way. The user value "<b>" is escaped once inside field and not
  // again when the macro's output is printed. lbl uses the default class 'l' and forms.label is
  // given 'c', and both reach cls_of through the import in their own file, giving k-l and k-c. The
  // footer sees who because page set it at its top level.
  EXPECT_EQ(*page,
            "<title>Mid - Korvid</title><main><nav>N+<input name=\"q\" value=\"&lt;b&gt;\">"
            "<label class=\"k-l\">p</label><label class=\"k-c\">w</label></nav></main>"
            "<footer>&lt;b&gt;/p</footer>");
  // Rendered by itself, the same layout uses its own block bodies, and who is unset, so the footer
  // has no slash part. Nothing from the page render above may remain.
  auto layout = (*engine)->Render("layout", {{"user", "u"}});
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  EXPECT_EQ(*layout, "<title>Korvid</title><main></main><footer>u</footer>");
  EXPECT_FALSE((*engine)->Render("nope", {}).has_value());
}

TEST(EngineTest, RenderErrorsInOtherTemplatesNameTheirFile) {
  // Create accepts the circular templates because each name they refer to exists; the endless
  // recursion shows only when they are rendered.
  auto engine = Engine::Create(
      {
          {"page.html", "{% extends 'base' %}{% block b %}\n\n{{ 1 % 0 }}{% endblock %}"},
          {"super.html", "{% extends 'page' %}{% block b %}{{ block.super }}{% endblock %}"},
          {"base.html", "{% block b %}{% endblock %}{% include 'inc' %}"},
          {"inc.html", "x\n{{ items < 1 }}"},
          {"loop_a.html", "{% extends 'loop_b' %}"},
          {"loop_b.html", "{% extends 'loop_a' %}"},
          {"self.html", "{% include 'self' %}"},
          {"macro.html", "{% macro r(n) %}{{ r(n) }}{% endmacro %}{{ r(1) }}"},
      },
      {});
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  auto page = (*engine)->Render("page", {});
  ASSERT_FALSE(page.has_value());
  // The block runs while base is being rendered, yet the error names page, where its text stands.
  // It fails before base reaches its include.
  EXPECT_EQ(page.error().message(), "page.html:3: division by zero");
  auto super = (*engine)->Render("super", {});
  ASSERT_FALSE(super.has_value());
  // super has a block of its own, but block.super leads back to page's body, so page is named
  // again.
  EXPECT_EQ(super.error().message(), "page.html:3: division by zero");
  auto base = (*engine)->Render("base", {});
  ASSERT_FALSE(base.has_value());
  // Here block b is empty, so the include is reached. No values are passed, so items is null and
  // cannot be compared with 1.
  EXPECT_EQ(base.error().message(), "inc.html:2: cannot compare a null and a int");
  // Circular extends, a self-including template and a macro calling itself must each end in an
  // error instead of exhausting the stack.
  for (const char* name : {"loop_a", "self", "macro"}) {
    auto r = (*engine)->Render(name, {});
    EXPECT_FALSE(r.has_value()) << name;
  }
}

TEST(EngineTest, RegistryAddsFiltersAndGlobalsAndValuesHideGlobals) {
  Registry registry;
  // Replaces the built-in filter of this name: 'a' gives "U:a", where the built-in would give "A".
  registry.filters["upper"] = [](const Value& in, Args) -> Result<Value> {
    return Value("U:" + in.ToString());
  };
  registry.globals["homepath"] = "/korvid";
  registry.globals["twice"] = Value::Fn([](Args a) -> Result<Value> {
    // The count is tested first, so a[0] is not read for the call without arguments in e.html.
    if (a.size() != 1 || a[0].kind() != Value::Kind::kInt) return Fail("needs an integer");
    return Value(a[0].as_int() * 2);
  });
  auto engine = Engine::Create(
      {{"t.html", "{{ homepath }}/{{ twice(21) }}/{{ 'a'|upper }}"}, {"e.html", "{{ twice() }}"}},
      std::move(registry));
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  // The fallback "?" turns a failed render into an ordinary mismatch.
  EXPECT_EQ((*engine)->Render("t", {}).value_or("?"), "/korvid/42/U:a");
  // The value passed to this render hides the global homepath, while twice still comes from the
  // registry.
  EXPECT_EQ((*engine)->Render("t", {{"homepath", "/x"}}).value_or("?"), "/x/42/U:a");
  auto e = (*engine)->Render("e", {});
  ASSERT_FALSE(e.has_value());
  // The engine puts the position and the name of the called function before the function's own
  // message.
  EXPECT_EQ(e.error().message(), "e.html:1: twice: needs an integer");
}

// Eight threads make up to 300 renders each from one engine, through inheritance, a macro and a
// loop. Each thread has its own id and so its own expected text, so state leaking between renders
// would show as another thread's numbers.
TEST(EngineTest, ConcurrentRendersOfOneTemplate) {
  auto engine = Engine::Create(
      {{"base.html", "<ul>{% block list %}{% endblock %}</ul>"},
       {"page.html",
        "{% extends 'base' %}{% macro li(x) %}<li>{{ x }}</li>{% endmacro %}"
        "{% block list %}{% for i in items %}{{ li(i * id) }}{% endfor %}{% endblock %}"}},
      {});
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  // Sized before the threads start and not resized later; each thread writes only its own element,
  // so no lock is needed.
  std::vector<std::string> failures(8);
  {
    // Leaving this scope joins the threads, so the results are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is copied because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        Value::Map values = {{"items", Value::List{1, 2, 3}}, {"id", t}};
        // For t = 3 the items 1, 2 and 3 become 3, 6 and 9.
        std::string want = fmt::format("<ul><li>{}</li><li>{}</li><li>{}</li></ul>", t, 2 * t, 3 * t);
        for (int i = 0; i < 300; ++i) {
          auto got = (*engine)->Render("page", values);
          if (!got || *got != want) {
            // Keeps the first wrong output or error and stops this thread; the check is made after
            // the join.
            failures[t] = got ? *got : got.error().message();
            return;
          }
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
}  // namespace korvid::web::engine
