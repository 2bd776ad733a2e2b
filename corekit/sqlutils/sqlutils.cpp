/*
 * Wraps one SQLite connection so that handles are released by destructors and failures come back
 * as values. Database owns the connection and a cache of compiled statements; Acquire locks its
 * mutex and hands out a Conn, through which SQL is run or prepared. Statements, transactions and
 * blob streams work on that Conn's connection and have to be finished before it is given up.
 * Cached statements leave the cache while in use and go back when released. After Close the handle
 * is null, which Conn's methods check before they use it.
 */
#include "corekit/sqlutils/sqlutils.h"

#include <fmt/format.h>

namespace korvid::sqlutils {

namespace {

// Reported when the Database behind a Conn has no open handle any more.
constexpr std::string_view kClosed = "sqlite: database is closed";

// Reads the error kept in the connection, so it must run before another call on the same handle
// replaces it. Without a handle only the general text for rc is available.
Error LastError(sqlite3* db, int rc) {
  if (db == nullptr) return MakeError(rc, sqlite3_errstr(rc));
  return MakeError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

}  // namespace

// Builds the list for an IN clause or VALUES: 3 gives "?, ?, ?", and 0 gives an empty string.
std::string Placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// A violated unique or primary key becomes the fixed text kAlreadyExists, so callers can recognise
// a duplicate without parsing SQLite's message. This needs the extended code: the plain
// SQLITE_CONSTRAINT does not tell these cases from, say, a NOT NULL violation.
Error MakeError(int extended_code, std::string_view message) {
  if (extended_code == SQLITE_CONSTRAINT_UNIQUE || extended_code == SQLITE_CONSTRAINT_PRIMARYKEY) {
    return Error(std::string(kAlreadyExists));
  }
  return Error(fmt::format("sqlite: {} (code {})", message, extended_code));
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_owner_(std::exchange(other.cache_owner_, nullptr)) {}

// Gives up the statement held so far first, so it is finalized or returned to its cache and not
// lost.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_owner_ = std::exchange(other.cache_owner_, nullptr);
  }
  return *this;
}

Statement::~Statement() { Release(); }

// Ends ownership in one of two ways: a statement from PrepareCached goes back to its cache, any
// other is finalized. The members are nulled at the end, so a second call does nothing.
void Statement::Release() {
  if (stmt_ == nullptr) return;
  if (cache_owner_ != nullptr) {
    // Reset ends a run that stopped halfway, and clearing the bindings drops the old values, so
    // the next user of the cached statement starts fresh.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    // The lease is held (a Statement never outlives its Conn), so the cache may be touched.
    auto [it, inserted] = cache_owner_->cache_.try_emplace(sqlite3_sql(stmt_), stmt_);
    // Two statements with the same SQL can be out at once. The first to come back takes the place
    // in the cache, and the second is finalized here.
    if (!inserted) sqlite3_finalize(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  db_ = nullptr;
  cache_owner_ = nullptr;
}

Status Statement::Check(int rc) const {
  if (rc == SQLITE_OK) return Ok();
  return Fail(LastError(db_, rc));
}

// Parameter indexes start at 1. A statement that has been stepped must be Reset before it takes
// new values.
Status Statement::Bind(int index, std::int64_t value) {
  return Check(sqlite3_bind_int64(stmt_, index, value));
}
Status Statement::Bind(int index, double value) {
  return Check(sqlite3_bind_double(stmt_, index, value));
}
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not stay valid
// until Step.
Status Statement::Bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty text must stay an empty text.
  return Check(sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(),
                                   SQLITE_TRANSIENT, SQLITE_UTF8));
}
// As with text, the substitute pointer keeps an empty blob from being stored as NULL.
Status Statement::Bind(int index, Blob blob) {
  return Check(sqlite3_bind_blob64(stmt_, index, blob.bytes.data() ? blob.bytes.data() : "",
                                   blob.bytes.size(), SQLITE_TRANSIENT));
}
Status Statement::Bind(int index, Null) { return Check(sqlite3_bind_null(stmt_, index)); }

// The name must include its prefix, as in ":id", because SQLite compares it that way. Index 0
// means not found; status is written only then, so the caller passes in one that starts as
// success.
int Statement::IndexOf(std::string_view name, Status* status) const {
  std::string n(name);
  int index = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (index == 0) *status = Fail("sqlite: no parameter named {}", name);
  return index;
}

// Defines the by-name overload for a type: look up the index, then call the overload that binds by
// position.
#define KORVID_BIND_BY_NAME(TYPE)                             \
  Status Statement::Bind(std::string_view name, TYPE value) { \
    Status status;                                            \
    int index = IndexOf(name, &status);                       \
    if (!status) return status;                               \
    return Bind(index, value);                                \
  }
KORVID_BIND_BY_NAME(std::int64_t)
KORVID_BIND_BY_NAME(double)
KORVID_BIND_BY_NAME(std::string_view)
KORVID_BIND_BY_NAME(Blob)
KORVID_BIND_BY_NAME(Null)
#undef KORVID_BIND_BY_NAME

Result<bool> Statement::Step() {
  // A moved-from or released statement has a null stmt_ and is reported here.
  if (stmt_ == nullptr) return Fail("sqlite: statement is not prepared");
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken before the reset, which is a further call on the same connection. The reset
  // then leaves the statement ready for another run.
  Error e = LastError(db_, rc);
  sqlite3_reset(stmt_);
  return Fail(std::move(e));
}

// Meant for queries such as a count. No row and a NULL both give 0, so a caller that must tell
// them apart needs Step and ColumnIsNull.
Result<std::int64_t> Statement::StepInt() {
  auto row = Step();
  if (!row) return Fail(row.error());
  return *row ? ColumnInt64(0) : 0;
}

// Runs to the end and discards any rows. The statement is not reset afterwards, so call Reset
// before binding new values.
Status Statement::Exec() {
  while (true) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return Ok();
  }
}

// Makes the statement ready to run again; the bound values stay until they are replaced or
// ClearBindings is called.
Status Statement::Reset() {
  // sqlite3_reset repeats the error of the last step; that error was already reported.
  sqlite3_reset(stmt_);
  return Ok();
}

Status Statement::ClearBindings() { return Check(sqlite3_clear_bindings(stmt_)); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }
// Columns count from 0. Ask this before reading the value, since SQLite leaves the type undefined
// once a read has converted it.
bool Statement::ColumnIsNull(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
std::int64_t Statement::ColumnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::ColumnDouble(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::ColumnText(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  // The length is asked after the text, because fetching the text may convert the value and change
  // its size: the integer 123 becomes 3 bytes. Using the length also keeps zero bytes inside the
  // text.
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}
std::string Statement::ColumnBlob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // SQLite returns a null pointer for a blob of length zero as well as for NULL, so both come out
  // as an empty string.
  if (p == nullptr) return {};
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

// ---- Conn ----

sqlite3* Conn::raw() const { return db_->db_; }

// Runs the statements in sql one after another, each compiled only after the one before has run,
// so a later one may use a table created earlier. On an error the rest is skipped, but what
// already ran stays done unless the caller opened a transaction.
Status Conn::Exec(std::string_view sql) {
  sqlite3* db = raw();
  if (db == nullptr) return Fail(std::string(kClosed));
  // sqlite3_exec needs a terminated string; prepare statement by statement instead, which
  // also accepts a view.
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &stmt, &next);
    if (rc != SQLITE_OK) return Fail(LastError(db, rc));
    if (stmt == nullptr) break;  // only white space or comments were left
    // Owns stmt from here on, so it is finalized at the end of each round and also on the error
    // return. The null owner keeps it out of the cache.
    Statement s(db, stmt, nullptr);
    if (auto st = s.Exec(); !st) return st;
    tail = next;
  }
  return Ok();
}

// Compiles the first statement in sql. The result is finalized on release, which suits SQL that is
// run once.
Result<Statement> Conn::Prepare(std::string_view sql) {
  sqlite3* db = raw();
  if (db == nullptr) return Fail(std::string(kClosed));
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return Fail(LastError(db, rc));
  if (stmt == nullptr) return Fail("sqlite: empty statement");
  return Statement(db, stmt, nullptr);
}

// The cache is looked up by the exact text, so a different space makes a different entry. The
// first call compiles; after that statement is released, the next call finds it. A call made while
// it is still in use compiles a second copy.
Result<Statement> Conn::PrepareCached(std::string_view sql) {
  sqlite3* db = raw();
  if (db == nullptr) return Fail(std::string(kClosed));
  auto it = db_->cache_.find(std::string(sql));
  if (it != db_->cache_.end()) {
    sqlite3_stmt* stmt = it->second;
    // Taking the entry out means no two Statements ever share a handle, and Close does not
    // finalize one that is in use.
    db_->cache_.erase(it);
    return Statement(db, stmt, db_);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return Fail(LastError(db, rc));
  if (stmt == nullptr) return Fail("sqlite: empty statement");
  return Statement(db, stmt, db_);
}

std::int64_t Conn::LastInsertRowId() const { return raw() ? sqlite3_last_insert_rowid(raw()) : 0; }
std::int64_t Conn::Changes() const { return raw() ? sqlite3_changes64(raw()) : 0; }

Result<std::int64_t> Conn::PragmaInt(std::string_view name) {
  auto stmt = Prepare(fmt::format("PRAGMA {}", name));
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail("sqlite: pragma {} returned no value", name);
  return stmt->ColumnInt64(0);
}

Result<std::string> Conn::PragmaText(std::string_view name) {
  auto stmt = Prepare(fmt::format("PRAGMA {}", name));
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail("sqlite: pragma {} returned no value", name);
  // The text is copied before stmt is finalized on return.
  return stmt->ColumnText(0);
}

// ---- Database ----

Result<std::unique_ptr<Database>> Database::Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection; the mutex taken in
  // Acquire and Close does that work instead.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // error is therefore built first.
    Error e = db ? MakeError(sqlite3_extended_errcode(db), sqlite3_errmsg(db))
                 : MakeError(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return Fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Database>(new Database(path, db));
}

// A destructor cannot report the status; call Close directly to see it.
Database::~Database() { (void)Close(); }

// Waits until no other Conn holds the mutex. The mutex is not recursive, so a thread that holds a
// Conn must not call Acquire or Close.
Conn Database::Acquire() { return Conn(this, std::unique_lock<std::mutex>(mu_)); }

// Closing twice is allowed. The cached statements are finalized first, because sqlite3_close
// refuses while any statement is left.
Status Database::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return Ok();
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error e = LastError(db_, rc);
    // Something still holds a statement; let SQLite close once it is finalized.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return Fail(std::move(e));
  }
  db_ = nullptr;
  return Ok();
}

// ---- Transaction ----

Result<Transaction> Transaction::Begin(Conn& conn, Mode mode) {
  auto st = conn.Exec(mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!st) return Fail(st.error());
  return Transaction(&conn);
}

// Leaving the scope without a Commit undoes the work; after a successful Commit this does nothing.
Transaction::~Transaction() { (void)Rollback(); }

// A COMMIT can fail and leave the transaction open, for instance when the database is busy. It is
// then rolled back, and st still holds the error of the COMMIT.
Status Transaction::Commit() {
  if (conn_ == nullptr) return Fail("sqlite: transaction already finished");
  auto st = conn_->Exec("COMMIT");
  if (!st) {
    (void)Rollback();
    return st;
  }
  conn_ = nullptr;
  return Ok();
}

Status Transaction::Rollback() {
  if (conn_ == nullptr) return Ok();
  // Cleared first, so the rollback is tried once and a later call or the destructor does nothing.
  Conn* conn = std::exchange(conn_, nullptr);
  if (conn->raw() == nullptr) return Ok();
  // A failed statement may already have ended the transaction; ROLLBACK then fails harmlessly.
  if (sqlite3_get_autocommit(conn->raw()) != 0) return Ok();
  return conn->Exec("ROLLBACK");
}

// ---- BlobStream ----

Result<BlobStream> BlobStream::Open(Conn& conn, std::string_view table, std::string_view column,
                                    std::int64_t rowid, Mode mode) {
  // Opens one value of one row for access in pieces. Only the "main" database is searched, not
  // attached ones.
  sqlite3* db = conn.raw();
  if (db == nullptr) return Fail(std::string(kClosed));
  const std::string t(table), c(column);
  sqlite3_blob* blob = nullptr;
  int rc =
      sqlite3_blob_open(db, "main", t.c_str(), c.c_str(), rowid, mode == kWrite ? 1 : 0, &blob);
  if (rc != SQLITE_OK) {
    Error e = LastError(db, rc);
    sqlite3_blob_close(blob);  // a failed open may still hand out a handle; NULL is harmless
    return Fail(std::move(e));
  }
  return BlobStream(db, blob);
}

BlobStream& BlobStream::operator=(BlobStream&& other) noexcept {
  if (this != &other) {
    // Closes the blob held so far, which would otherwise leak.
    if (blob_ != nullptr) sqlite3_blob_close(blob_);
    db_ = std::exchange(other.db_, nullptr);
    blob_ = std::exchange(other.blob_, nullptr);
  }
  return *this;
}

BlobStream::~BlobStream() {
  if (blob_ != nullptr) sqlite3_blob_close(blob_);
}

std::uint64_t BlobStream::size() const {
  return blob_ == nullptr ? 0 : static_cast<std::uint64_t>(sqlite3_blob_bytes(blob_));
}

// Compares by subtraction so that offset + n cannot overflow. For 100 bytes, offset 90 with n 20
// fails because 20 is more than the 10 left, while offset 100 with n 0 passes. Because SQLite
// gives the size as an int, a range that passes also fits the int casts in Read and Write.
Status BlobStream::CheckRange(std::uint64_t offset, std::size_t n) const {
  if (blob_ == nullptr) return Fail("sqlite: blob is not open");
  if (offset > size() || n > size() - offset) {
    return Fail("sqlite: blob range {}+{} outside its {} bytes", offset, n, size());
  }
  return Ok();
}

// Fills the whole of out or fails; there are no short reads. SQLite expires the handle when its
// row is changed by a statement, and later reads then return an error.
Status BlobStream::Read(std::uint64_t offset, std::span<char> out) {
  if (auto s = CheckRange(offset, out.size()); !s) return s;
  int rc =
      sqlite3_blob_read(blob_, out.data(), static_cast<int>(out.size()), static_cast<int>(offset));
  if (rc != SQLITE_OK) return Fail(LastError(db_, rc));
  return Ok();
}

// Overwrites bytes in place and cannot lengthen the value, so the row must already hold a blob of
// the full size. A stream not opened with kWrite gets an error from SQLite.
Status BlobStream::Write(std::uint64_t offset, std::string_view bytes) {
  if (auto s = CheckRange(offset, bytes.size()); !s) return s;
  int rc = sqlite3_blob_write(blob_, bytes.data(), static_cast<int>(bytes.size()),
                              static_cast<int>(offset));
  if (rc != SQLITE_OK) return Fail(LastError(db_, rc));
  return Ok();
}

}  // namespace korvid::sqlutils
