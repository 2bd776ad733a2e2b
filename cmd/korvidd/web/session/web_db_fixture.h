// The fixture of this folder's tests: a web database on a temporary file and a clock they
// move by hand.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "cmd/korvidd/web/session/kv.h"
#include "cmd/korvidd/web/session/webdb.h"

namespace korvid::web::session {

class WebDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvid-web-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = OpenWebDB(dir_ + "/web.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Reads the clock through a shared counter, so a store's clean-up thread sees moves too.
  Clock clock() {
    return [now = now_] { return now->load(); };
  }
  void Advance(std::int64_t seconds) { *now_ += seconds; }
  std::int64_t Now() const { return now_->load(); }

  std::int64_t Count(const std::string& table) {
    auto n = db_->Acquire().QueryInt("SELECT count(*) FROM " + table);
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(-1);
  }

  std::string dir_;
  std::unique_ptr<sqlutils::Database> db_;
  std::shared_ptr<std::atomic<std::int64_t>> now_ =
      std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
};

}  // namespace korvid::web::session
