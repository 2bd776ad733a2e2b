// Runs the built korvidctl over the parser's malformed fixtures and a generated 20 MB message.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// status keeps -1 when the process could not be started or was ended by a signal, which matches no
// exit status the tests expect.
struct CtlRun {
  int status = -1;
  std::vector<json> lines;
};

// Runs korvidctl through the shell, so args must come already quoted for it. Standard error is
// dropped and each line of standard output must be one JSON value; on other text json::parse
// throws, which fails the test.
CtlRun Ctl(const std::string& args) {
  CtlRun run;
  std::string cmd = std::string(KORVIDCTL) + " " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    // For a last line without a newline nl is npos and nl - start is a huge count, which substr
    // cuts to the end of the text.
    run.lines.push_back(json::parse(out.substr(start, nl - start)));
    start = nl == std::string::npos ? out.size() : nl + 1;
  }
  return run;
}

class KorvidctlParse : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvidctl_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(KorvidctlParse, EveryMalformedFileGivesADefinedObject) {
  // A 20 MB attachment, generated rather than kept in the tree.
  std::string big =
      "From: a@example.com\nTo: b@example.org\nSubject: big\nMessage-ID: <big@x>\n"
      "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=B\n\n--B\n"
      "Content-Type: text/plain\n\nsee attached\n--B\nContent-Type: application/octet-stream\n"
      "Content-Disposition: attachment; filename=\"big.bin\"\n"
      "Content-Transfer-Encoding: base64\n\n";
  std::string line(76, 'A');  // 57 zero bytes per line
  // written counts decoded bytes: 20971520 / 57 is 367921 with 23 left over, so the loop adds
  // 367922 lines, that is 20971554 bytes. The size check below gets the same number as quotient
  // times 57 plus 57.
  for (size_t written = 0; written < 20u * 1024 * 1024; written += 57) big += line + "\n";
  big += "--B--\n";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // korvidctl reads it.
  std::ofstream(dir_ / "big.eml", std::ios::binary) << big;

  std::string args;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(KORVID_PARSER_TESTDATA)) {
    files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  files.push_back((dir_ / "big.eml").string());
  files.push_back((dir_ / "missing.eml").string());
  for (const auto& f : files) args += " '" + f + "'";

  CtlRun run = Ctl("parse" + args);
  EXPECT_EQ(run.status, 1);  // some files do not parse
  // The loop pairs files and output lines by index, so a differing count has to end the test here.
  ASSERT_EQ(run.lines.size(), files.size());
  std::map<std::string, json> by_name;
  for (size_t i = 0; i < files.size(); ++i) {
    const json& j = run.lines[i];
    EXPECT_EQ(j["file"], files[i]);
    // Comparing the two bools for inequality demands exactly one of the keys: a result or an
    // error, not both and not neither.
    EXPECT_NE(j.contains("huid"), j.contains("error")) << j.dump();
    by_name[fs::path(files[i]).filename().string()] = j;
  }
  EXPECT_EQ(by_name["big.eml"]["attachments"][0]["size"], 20u * 1024 * 1024 / 57 * 57 + 57);
  EXPECT_EQ(by_name["big.eml"]["attachments"][0]["file_name"], "big.bin");
  EXPECT_TRUE(by_name["missing.eml"].contains("error"));
  EXPECT_TRUE(by_name["no_headers.eml"].contains("error"));
  EXPECT_TRUE(by_name["deeply_nested.eml"].contains("huid"));  // read, its finding recorded
  EXPECT_EQ(by_name["corrupt_base64.eml"]["attachments"].size(), 1u);
  const json& eight = by_name["eight_bit_headers.eml"];
  EXPECT_EQ(eight["subject"], "Grüße aus Köln");
  EXPECT_EQ(eight["participants"], json({"bob@example.org", "juergen@example.de"}));
  EXPECT_EQ(eight["envelope_tos"], json::array());
  EXPECT_EQ(eight["has_thread"], false);
}

TEST_F(KorvidctlParse, OwnerOptionAndUsage) {
  std::string file = std::string(KORVID_PARSER_TESTDATA) + "/eight_bit_headers.eml";
  CtlRun plain = Ctl("parse " + file);
  CtlRun owned = Ctl("parse --owner Boss@Example.com " + file);
  ASSERT_EQ(owned.status, 0);
  ASSERT_EQ(owned.lines.size(), 1u);
  // With an owner given, both address lists hold just that address, in the case it was typed, and
  // the same file gets another HUID.
  EXPECT_EQ(owned.lines[0]["participants"], json({"Boss@Example.com"}));
  EXPECT_EQ(owned.lines[0]["envelope_tos"], json({"Boss@Example.com"}));
  EXPECT_NE(owned.lines[0]["huid"], plain.lines.at(0)["huid"]);
  // Usage errors exit with 2 at both levels: RunParse refuses the bad address and the empty file
  // list, main the unknown name.
  EXPECT_EQ(Ctl("parse --owner not-an-address " + file).status, 2);
  EXPECT_EQ(Ctl("parse").status, 2);
  EXPECT_EQ(Ctl("no-such-command").status, 2);
}

}  // namespace
