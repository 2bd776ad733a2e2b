// The Prometheus text exposition format (version 0.0.4), written family by family: a HELP and
// a TYPE line, then one sample per label set. Names are the caller's constants; label values
// and help texts are escaped as the format asks, so a value from outside (a status, a state)
// cannot start a line of its own.
//
//   Exposition out;
//   out.Add("korvid_index_documents", Type::kGauge, "Documents in the index.", 42);
//   out.Add("korvid_web_requests_total", Type::kCounter, "Answers by status.",
//           {{{{"code", "200"}}, 7}, {{{"code", "404"}}, 1}});
//   res.Send(out.Text(), kContentType);
//
// A plain value; one per request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Exposition {
 public:
  enum class Type { kCounter, kGauge };
  using Labels = std::vector<std::pair<std::string, std::string>>;
  struct Sample {
    Labels labels;
    std::int64_t value = 0;
  };

  // A family of one unlabelled sample.
  void Add(std::string_view name, Type type, std::string_view help, std::int64_t value);
  // A family of labelled samples; a family without samples is still announced.
  void Add(std::string_view name, Type type, std::string_view help,
           const std::vector<Sample>& samples);

  const std::string& Text() const { return text_; }

 private:
  void Head(std::string_view name, Type type, std::string_view help);
  std::string text_;
};

}  // namespace korvid::metrics
