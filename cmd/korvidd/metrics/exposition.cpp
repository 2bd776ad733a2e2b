/*
 * Builds Prometheus text by appending to one string, text_. Both Add overloads call Head for the
 * HELP and TYPE lines and then write the samples, so a family's lines stay together as long as it
 * is added once. Escape is applied to help texts and label values; family and label names go in as
 * given.
 */
#include "cmd/korvidd/metrics/exposition.h"

#include <fmt/format.h>

namespace korvid::metrics {

namespace {

// Backslash and line feed in help texts; those and the double quote in label values.
std::string Escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else if (c == '\r') {
      // The format has no escape for a carriage return, so it becomes a space.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void Exposition::Head(std::string_view name, Type type, std::string_view help) {
  fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name,
                 Escape(help, false), name, type == Type::kCounter ? "counter" : "gauge");
}

void Exposition::Add(std::string_view name, Type type, std::string_view help, std::int64_t value) {
  Head(name, type, help);
  fmt::format_to(std::back_inserter(text_), "{} {}\n", name, value);
}

void Exposition::Add(std::string_view name, Type type, std::string_view help,
                     const std::vector<Sample>& samples) {
  Head(name, type, help);
  for (const Sample& s : samples) {
    text_ += name;
    // Without labels the braces are left out: name, space, value.
    if (!s.labels.empty()) {
      text_ += '{';
      bool first = true;
      for (const auto& [label, value] : s.labels) {
        if (!first) text_ += ',';
        first = false;
        fmt::format_to(std::back_inserter(text_), "{}=\"{}\"", label, Escape(value, true));
      }
      text_ += '}';
    }
    fmt::format_to(std::back_inserter(text_), " {}\n", s.value);
  }
}

}  // namespace korvid::metrics
