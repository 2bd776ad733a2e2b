#include "internal/parser/html_text.h"

#include <glib.h>
#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace korvid::parser {
namespace {

bool IsSkipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
      return true;
    default:
      return false;
  }
}

bool IsBlock(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_HTML:
      return true;
    default:
      return false;
  }
}

// Accumulates text with collapsed white space and at most one blank line between blocks.
class TextWriter {
 public:
  void Text(std::string_view s, bool preformatted) {
    for (char c : s) {
      bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
      if (preformatted) {
        if (c == '\r') continue;
        if (c == '\n') {
          Newline();
          continue;
        }
        FlushPending();
        out_.push_back(c);
        continue;
      }
      if (space) {
        pending_space_ = !out_.empty() && out_.back() != '\n';
        continue;
      }
      FlushPending();
      out_.push_back(c);
    }
  }
  void Raw(std::string_view s) {
    FlushPending();
    out_ += s;
  }
  void Newline() {
    pending_space_ = false;
    if (!out_.empty() && !out_.ends_with("\n\n")) out_.push_back('\n');
  }
  void BlockBreak() {
    pending_space_ = false;
    if (!out_.empty() && out_.back() != '\n') out_.push_back('\n');
  }
  void Separator(std::string_view sep) {
    pending_space_ = false;
    if (!out_.empty() && out_.back() != '\n') out_ += sep;
  }
  std::string Finish() {
    while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' ')) out_.pop_back();
    size_t start = 0;
    while (start < out_.size() && out_[start] == '\n') ++start;
    return out_.substr(start);
  }

 private:
  void FlushPending() {
    if (pending_space_) out_.push_back(' ');
    pending_space_ = false;
  }
  std::string out_;
  bool pending_space_ = false;
};

struct Frame {
  const GumboNode* node;
  size_t next_child;
  int pre_depth;
};

struct ListState {
  bool ordered;
  int counter;
};

void Convert(const GumboNode* root, TextWriter* w) {
  // Iterative walk: hostile HTML may nest elements very deeply.
  std::vector<Frame> stack{{root, 0, 0}};
  std::vector<ListState> lists;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboNode* node = f.node;
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
        node->type == GUMBO_NODE_CDATA) {
      w->Text(node->v.text.text, f.pre_depth > 0);
      stack.pop_back();
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT &&
        node->type != GUMBO_NODE_TEMPLATE) {
      stack.pop_back();
      continue;
    }
    const GumboVector* children =
        node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children : &node->v.element.children;
    GumboTag tag = node->type == GUMBO_NODE_DOCUMENT ? GUMBO_TAG_UNKNOWN : node->v.element.tag;
    if (f.next_child == 0) {
      // Entering the element.
      if (node->type != GUMBO_NODE_DOCUMENT && IsSkipped(tag)) {
        stack.pop_back();
        continue;
      }
      if (tag == GUMBO_TAG_BR) w->Newline();
      if (tag == GUMBO_TAG_HR) {
        w->BlockBreak();
        w->Raw("----");
        w->BlockBreak();
      }
      if (IsBlock(tag)) w->BlockBreak();
      if (tag == GUMBO_TAG_UL) lists.push_back({false, 0});
      if (tag == GUMBO_TAG_OL) lists.push_back({true, 0});
      if (tag == GUMBO_TAG_LI) {
        w->BlockBreak();
        std::string indent(lists.empty() ? 0 : 2 * (lists.size() - 1), ' ');
        if (!lists.empty() && lists.back().ordered) {
          w->Raw(indent + std::to_string(++lists.back().counter) + ". ");
        } else {
          w->Raw(indent + "* ");
        }
      }
      if ((tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH)) w->Separator("\t");
      if (tag == GUMBO_TAG_IMG) {
        const GumboAttribute* alt = gumbo_get_attribute(&node->v.element.attributes, "alt");
        if (alt != nullptr && alt->value[0] != '\0') w->Text(alt->value, false);
      }
    }
    if (f.next_child < children->length) {
      const auto* child = static_cast<const GumboNode*>(children->data[f.next_child++]);
      int pre = f.pre_depth + (tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_TEXTAREA ? 1 : 0);
      stack.push_back({child, 0, pre});
      continue;
    }
    // Leaving the element.
    if (tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL) {
      if (!lists.empty()) lists.pop_back();
    }
    if (tag == GUMBO_TAG_P || (tag >= GUMBO_TAG_H1 && tag <= GUMBO_TAG_H6) ||
        tag == GUMBO_TAG_TABLE || tag == GUMBO_TAG_BLOCKQUOTE || tag == GUMBO_TAG_PRE) {
      w->BlockBreak();
      w->Newline();
    } else if (IsBlock(tag) || tag == GUMBO_TAG_LI) {
      w->BlockBreak();
    }
    stack.pop_back();
  }
}

bool IsVoidTag(std::string_view name) {
  static constexpr std::string_view kVoid[] = {"area", "base",  "br",   "col",  "embed",  "hr",
                                               "img",  "input", "link", "meta", "source", "track",
                                               "wbr",  "p",     "li",   "td",   "tr",     "option"};
  for (auto v : kVoid) {
    if (name.size() == v.size() && g_ascii_strncasecmp(name.data(), v.data(), v.size()) == 0) {
      return true;
    }
  }
  return false;
}

// Gumbo's tree building slows down with the square of the element depth; a hostile body of a
// few hundred kilobytes of nested elements would take minutes. This estimates the depth from
// the tags (elements that are void or usually left open do not count).
int EstimatedDepth(std::string_view html) {
  int depth = 0, max_depth = 0;
  for (size_t i = 0; i + 1 < html.size(); ++i) {
    if (html[i] != '<') continue;
    bool end = html[i + 1] == '/';
    size_t start = i + (end ? 2 : 1);
    size_t stop = start;
    while (stop < html.size() && g_ascii_isalnum(html[stop])) ++stop;
    if (stop == start || IsVoidTag(html.substr(start, stop - start))) continue;
    depth += end ? -1 : 1;
    if (depth < 0) depth = 0;
    max_depth = std::max(max_depth, depth);
  }
  return max_depth;
}

// The fallback for pathological input: tags removed, white space collapsed.
std::string StripTags(std::string_view html) {
  TextWriter w;
  bool in_tag = false;
  std::string text;
  for (char c : html) {
    if (in_tag) {
      if (c == '>') {
        in_tag = false;
        text.push_back(' ');
      }
      continue;
    }
    if (c == '<') {
      in_tag = true;
      continue;
    }
    text.push_back(c);
  }
  w.Text(text, false);
  return w.Finish();
}

constexpr int kMaxTreeDepth = 2000;

}  // namespace

Result<std::string> HTMLToText(std::string_view html) {
  std::string input(html);
  if (!g_utf8_validate(input.data(), static_cast<gssize>(input.size()), nullptr)) {
    char* valid = g_utf8_make_valid(input.data(), static_cast<gssize>(input.size()));
    input = valid != nullptr ? valid : "";
    g_free(valid);
  }
  if (EstimatedDepth(input) > kMaxTreeDepth) return StripTags(input);
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // errors are not needed; stop recording them early
  GumboOutput* output = gumbo_parse_with_options(&options, input.data(), input.size());
  if (output == nullptr) return Fail("failed in parsing HTML");
  TextWriter w;
  Convert(output->document, &w);
  gumbo_destroy_output(&options, output);
  return w.Finish();
}

}  // namespace korvid::parser
