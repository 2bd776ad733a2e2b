// The report's HTML: a standalone document with its own style sheet, as mail readers show it.
// Every text is escaped on its way in; nothing of the data becomes markup.
#include <fmt/format.h>

#include "internal/report/report.h"

namespace korvid::report {

namespace {

// Works in one pass over the input, so the ampersand of a replacement is not replaced again: "<b>"
// becomes "&lt;b&gt;". Both quotes are covered, which text inside an attribute value needs. Other
// bytes are copied as they are, so UTF-8 sequences stay whole. The reserved size is only a lower
// bound, as each replacement is longer than its character.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Goes into the style element unescaped. The class names are tied to the code below: Table writes
// title and columns, RenderHTML passes warning, danger and success. Renaming one here without the
// other silently drops its colours.
constexpr std::string_view kStyle = R"(
body { margin: 0; padding: 16px; background: #f4f6f8; color: #1f2933;
  font-family: -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif; font-size: 14px; }
.report { max-width: 720px; margin: 0 auto; }
h1 { font-size: 18px; margin: 0 0 12px; }
p { margin: 0 0 12px; }
table { width: 100%; border-collapse: collapse; margin: 0 0 16px; background: #ffffff;
  border: 1px solid #d9dee3; }
th, td { padding: 6px 10px; border-bottom: 1px solid #e4e7eb; text-align: right; }
th:first-child, td:first-child { text-align: left; }
thead tr.title th { background: #2f4858; color: #ffffff; text-align: left; font-size: 15px; }
thead tr.columns th { background: #eef1f4; font-weight: 600; }
.warning { color: #8a5a00; background: #fff4d6; }
.danger { color: #9b1c1c; background: #fde2e2; }
.success { color: #1d6b37; background: #e3f6e8; }
)";

// The constructor writes the opening tags and the destructor the closing ones, so the scope of a
// Table decides where it ends in the document. Two live at once on the same string would nest, and
// that string must outlive the Table.
class Table {
 public:
  Table(std::string& out, std::string_view title, std::initializer_list<std::string_view> columns)
      : out_(out) {
    // The title cell spans all columns: five names give colspan 5.
    out_ += fmt::format("<table>\n<thead>\n<tr class=\"title\"><th colspan=\"{}\">{}</th></tr>\n",
                        columns.size(), Escape(title));
    out_ += "<tr class=\"columns\">";
    for (auto c : columns) out_ += "<th>" + Escape(c) + "</th>";
    out_ += "</tr>\n</thead>\n<tbody>\n";
  }
  ~Table() { out_ += "</tbody>\n</table>\n"; }

  // One row; a cell is its text and a style class (empty for none).
  void Row(std::initializer_list<std::pair<std::string, std::string_view>> cells) {
    out_ += "<tr>";
    for (const auto& [text, style] : cells) {
      if (style.empty()) {
        out_ += "<td>" + Escape(text) + "</td>";
      } else {
        // The style is written without Escape, so it has to be a class name from the code and not
        // a value from the data.
        out_ += fmt::format("<td class=\"{}\">{}</td>", style, Escape(text));
      }
    }
    out_ += "</tr>\n";
  }

 private:
  std::string& out_;
};

// The pair owns the text but only views the style, which must therefore live until Row has run;
// string literals do.
std::pair<std::string, std::string_view> Cell(std::string text, std::string_view style = {}) {
  return {std::move(text), style};
}
template <typename N>
std::pair<std::string, std::string_view> Num(N n, std::string_view style = {}) {
  return {fmt::format("{}", n), style};
}

}  // namespace

std::string RenderHTML(const ReportData& d) {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>Korvid Daily Archiving Report</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<div class=\"report\">\n";
  out += "<h1>Korvid Daily Archiving Report</h1>\n";

  // The counter is signed; zero and anything below it read as an empty queue.
  if (d.NumQueued > 0) {
    out += fmt::format("<p>SMTP queue has {} messages (at {}).</p>\n", d.NumQueued, Escape(d.Now));
  } else {
    out += fmt::format("<p>SMTP queue is empty (at {}).</p>\n", Escape(d.Now));
  }
  // A certificate from configured files gets this sentence, an automatic one the table further
  // down. A default SSLInfo has no domain and gets neither.
  if (!d.SSL.IsAutocert && !d.SSL.Domain.empty() && !d.SSL.After.empty()) {
    out += fmt::format("<p>SSL certificate will expires on {}.</p>\n", Escape(d.SSL.After));
  }

  const QueueInfo& q = d.SMTPQueueInfo;
  {
    // The block ends the table before the next section is appended.
    Table t(out, "SMTP Queue", {"Queued", "Rejected", "Errors", "Retries", "Duplicated"});
    // Only a count above zero is coloured: three rejections give a cell of class warning, none a
    // plain cell.
    t.Row({Num(q.NumQueued), Num(q.NumRejected, q.NumRejected > 0 ? "warning" : ""),
           Num(q.NumErrors, q.NumErrors > 0 ? "danger" : ""), Num(q.NumRetries),
           Num(q.NumDuplicated)});
  }
  if (!q.RejectCounters.empty()) {
    Table t(out, "SMTP Rejections", {"Reject Reason", "Total"});
    for (const auto& r : q.RejectCounters) t.Row({Cell(r.Reason), Num(r.Total)});
  }
  if (d.SSL.IsAutocert && !d.SSL.Domain.empty()) {
    Table t(out, "SSL Certificate", {"Expiration Date", "Renew At (UTC)"});
    t.Row({Cell(d.SSL.After), Cell(d.SSL.Renew)});
  }
  {
    Table t(out, "Server Archiving Info", {"", "Messages", "Archived", "Raw"});
    for (const auto& a : d.GlobalArchivingInfo) {
      t.Row({Cell(a.Title), Num(a.ArchivedMessages), Cell(a.SizeArchived), Cell(a.SizeRaw)});
    }
  }
  if (!d.DomainsStats.empty()) {
    Table t(out, "Domain Archiving Info",
            {"Domain", "Messages", "Sent", "Received", "Archived", "Raw"});
    for (const auto& s : d.DomainsStats) {
      // The order follows the column names: the "Messages" column takes the count Archived, the
      // "Archived" column the text SizeArchived.
      t.Row({Cell(s.Domain), Num(s.Archived), Num(s.Sent), Num(s.Received), Cell(s.SizeArchived),
             Cell(s.SizeRaw)});
    }
  }
  {
    Table t(out, "Full-Text Index (FTS) Database", {"Messages", "DB Files", "Size"});
    t.Row({Num(d.FTSStats.DocCount), Num(d.FTSStats.CurOnDiskFiles),
           Cell(d.FTSStats.CurOnDiskBytes)});
  }
  if (!d.Disks.empty()) {
    Table t(out, "Disk Info", {"Mount Point", "Size", "Used", "%"});
    for (const auto& disk : d.Disks) {
      // The bounds are exclusive: 89 is still a warning and 79 still a success, while 95 is
      // danger.
      const std::string_view style = disk.UsedPercentage > 89   ? "danger"
                                     : disk.UsedPercentage > 79 ? "warning"
                                                                : "success";
      t.Row({Cell(disk.Mountpoint), Cell(disk.Total), Cell(disk.Used),
             Cell(fmt::format("{}%", disk.UsedPercentage), style)});
    }
  }
  out += "</div>\n</body>\n</html>\n";
  return out;
}

}  // namespace korvid::report
