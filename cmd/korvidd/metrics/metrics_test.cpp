/*
 * Checks the exposition text byte for byte against a literal, and the counters after a known
 * series of calls.
 */
#include <gtest/gtest.h>

#include "cmd/korvidd/metrics/counters.h"
#include "cmd/korvidd/metrics/exposition.h"

namespace korvid::metrics {
namespace {

TEST(Exposition, FamiliesWithEscapedLabelsAndHelp) {
  Exposition out;
  out.Add("korvid_index_documents", Exposition::Type::kGauge, "Documents\nin the index.", 42);
  // The second state holds a quote, a backslash and a line feed, so each escape for label values
  // is covered.
  out.Add("korvid_queue_messages", Exposition::Type::kGauge, "Queue rows by state.",
          {{{{"state", "pending"}}, 3}, {{{"state", "a\"b\\c\nd"}}, 1}});
  // The vector type is spelt out because a bare {} would pick the integer overload and write a
  // sample of 0.
  out.Add("korvid_none_total", Exposition::Type::kCounter, "Nothing yet.",
          std::vector<Exposition::Sample>{});
  EXPECT_EQ(out.Text(),
            "# HELP korvid_index_documents Documents\\nin the index.\n"
            "# TYPE korvid_index_documents gauge\n"
            "korvid_index_documents 42\n"
            "# HELP korvid_queue_messages Queue rows by state.\n"
            "# TYPE korvid_queue_messages gauge\n"
            "korvid_queue_messages{state=\"pending\"} 3\n"
            "korvid_queue_messages{state=\"a\\\"b\\\\c\\nd\"} 1\n"
            "# HELP korvid_none_total Nothing yet.\n"
            "# TYPE korvid_none_total counter\n");
}

TEST(Counters, WebStatusesOutsideTheRangeCountAsServerErrors) {
  Counters c;
  c.WebRequest(200);
  c.WebRequest(200);
  c.WebRequest(404);
  // 0 and 1000 are both counted under 500, which gives the pair {500, 2} below.
  c.WebRequest(0);
  c.WebRequest(1000);
  using P = std::pair<int, std::uint64_t>;
  EXPECT_EQ(c.WebRequests(), (std::vector<P>{{200, 2}, {404, 1}, {500, 2}}));
  c.SMTPSessionStarted();
  c.SMTPSessionStarted();
  c.SMTPSessionEnded();
  // Two starts and one end: the total stays 2, the open count drops to 1.
  EXPECT_EQ(c.SMTPSessions(), 2u);
  EXPECT_EQ(c.SMTPSessionsOpen(), 1);
}

}  // namespace
}  // namespace korvid::metrics
