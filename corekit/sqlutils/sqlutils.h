// A small RAII layer over the SQLite C API.
//
// Database owns exactly one connection. Statements on it are serialised by a mutex inside the
// Database: a caller takes the connection with Acquire(), which returns a Conn lease, and runs
// every statement of one unit of work (a single query or a whole Transaction) through that
// lease. The mutex, not SQLite's own "serialized" threading mode, is the chosen design because
// a unit of work spans several API calls (prepare, bind, step, read columns, errmsg, commit);
// SQLite's mode only makes each call atomic, so another thread could step its statement inside
// our transaction or overwrite the error message we are about to read. Connections are
// therefore opened with SQLITE_OPEN_NOMUTEX and never touched without the lease.
//
//   auto conn = db->Acquire();
//   auto stmt = conn.Prepare("SELECT v FROM system WHERE k = ?");
//   if (!stmt) return Fail(stmt.error());
//   if (auto s = stmt->BindAll("sql_schema_version"); !s) return Fail(s.error());
//   auto row = stmt->Step();                 // Result<bool>: true while a row is available
//   if (row && *row) version = stmt->ColumnText(0);
//
// Every value from outside is bound as a parameter; SQL text is always a constant of the
// program. A Statement and a Transaction must not outlive the Conn lease they came from, and a
// Conn lease must stay on the thread that took it.
//
// Errors are korvid::Error values. A uniqueness violation (extended result codes 2067
// SQLITE_CONSTRAINT_UNIQUE and 1555 SQLITE_CONSTRAINT_PRIMARYKEY) is the well-known code
// kAlreadyExists so that callers can turn it into an "already exists" outcome; every other
// failure is "sqlite: <message> (code <extended code>)".
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "corekit/error.h"

namespace korvid::sqlutils {

// The error of a uniqueness violation.
inline constexpr std::string_view kAlreadyExists = "ALREADY_EXISTS";

inline bool IsAlreadyExists(const Error& e) { return e.Is(kAlreadyExists); }

// Maps an SQLite result code (extended codes included) and message to an Error.
Error MakeError(int extended_code, std::string_view message);

// The longest list of values bound into one "IN (...)": a longer list is cut into pieces of
// this size, far below SQLite's limit on the parameters of one statement.
inline constexpr std::size_t kMaxInList = 500;

// "?, ?, ?": `n` parameters, for an "IN (...)" list.
std::string Placeholders(std::size_t n);

// A value to bind as a BLOB (plain strings bind as TEXT).
struct Blob {
  std::string_view bytes;
};

// SQL NULL for BindAll.
struct Null {};

class Conn;
class Database;

// One prepared statement. Move-only. A statement from Conn::Prepare is finalized when it is
// destroyed; one from Conn::PrepareCached goes back to the connection's cache, reset and with
// its bindings cleared.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in SQLite.
  Status Bind(int index, std::int64_t value);
  Status Bind(int index, double value);
  Status Bind(int index, std::string_view text);
  Status Bind(int index, Blob blob);
  Status Bind(int index, Null);
  Status BindNull(int index) { return Bind(index, Null{}); }

  // Named parameters, written with their prefix as in the SQL text (":name", "@name", "$name").
  // An unknown name is an error.
  Status Bind(std::string_view name, std::int64_t value);
  Status Bind(std::string_view name, double value);
  Status Bind(std::string_view name, std::string_view text);
  Status Bind(std::string_view name, Blob blob);
  Status Bind(std::string_view name, Null);

  // Binds every argument in order from parameter 1. Accepts integers (including bool), floating
  // point, text (std::string, std::string_view, const char*), Blob, Null and std::optional of
  // those (nullopt binds NULL).
  template <typename... Args>
  Status BindAll(Args&&... args) {
    int index = 0;
    Status status;
    ((status = status ? BindOne(++index, std::forward<Args>(args)) : status), ...);
    return status;
  }

  // Runs one step: true when a row is available, false when the statement is done.
  Result<bool> Step();
  // Steps through the rows left and calls `on_row(const Statement&)` for each. `on_row` may
  // return void, or bool where false stops early.
  template <typename Fn>
  Status ForEachRow(Fn&& on_row) {
    while (true) {
      auto row = Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      if constexpr (std::is_same_v<std::invoke_result_t<Fn&, const Statement&>, bool>) {
        if (!on_row(static_cast<const Statement&>(*this))) return {};
      } else {
        on_row(static_cast<const Statement&>(*this));
      }
    }
  }
  // The first column of the next row as an integer; 0 when there is no row (a COUNT(*) or a
  // single value).
  Result<std::int64_t> StepInt();
  // Steps until done, for statements that return no rows (or whose rows are ignored).
  Status Exec();
  // Puts the statement back to its start; bindings are kept.
  Status Reset();
  Status ClearBindings();

  int ColumnCount() const;
  bool ColumnIsNull(int col) const;
  std::int64_t ColumnInt64(int col) const;
  double ColumnDouble(int col) const;
  std::string ColumnText(int col) const;
  std::string ColumnBlob(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Conn;
  Statement(sqlite3* db, sqlite3_stmt* stmt, Database* cache_owner)
      : db_(db), stmt_(stmt), cache_owner_(cache_owner) {}
  void Release();
  Status Check(int rc) const;
  int IndexOf(std::string_view name, Status* status) const;

  template <typename T>
  Status BindOne(int index, T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
      return Bind(index, static_cast<std::int64_t>(value ? 1 : 0));
    } else if constexpr (std::is_integral_v<V>) {
      static_assert(!std::is_same_v<V, std::uint64_t> && !std::is_same_v<V, unsigned long long>,
                    "SQLite integers are signed 64-bit: convert unsigned 64-bit values first");
      return Bind(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<V>) {
      return Bind(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<V, Blob> || std::is_same_v<V, Null>) {
      return Bind(index, value);
    } else if constexpr (std::is_same_v<V, std::nullopt_t>) {
      return Bind(index, Null{});
    } else if constexpr (requires {
                           value.has_value();
                           *value;
                         }) {
      if (!value.has_value()) return Bind(index, Null{});
      return BindOne(index, *value);
    } else {
      return Bind(index, std::string_view(value));
    }
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  Database* cache_owner_ = nullptr;  // set when the statement returns to this cache
};

// Exclusive use of a Database's connection, held while it lives. Obtain with
// Database::Acquire(); move-only; not to be shared between threads.
class Conn {
 public:
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;

  // Runs SQL text that may hold several statements; rows are discarded. Only for constant SQL
  // (schemas, pragmas, scripts): nothing can be bound.
  Status Exec(std::string_view sql);

  // A new statement, finalized when destroyed.
  Result<Statement> Prepare(std::string_view sql);
  // A statement from the connection's cache (compiled once per SQL text). Suitable for the
  // statements a store runs again and again.
  Result<Statement> PrepareCached(std::string_view sql);

  // Runs one statement (cached) with `args` bound in order and returns the number of rows it
  // changed.
  template <typename... Args>
  Result<std::int64_t> Run(std::string_view sql, Args&&... args) {
    auto stmt = PrepareCached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto s = stmt->BindAll(std::forward<Args>(args)...); !s) return std::unexpected(s.error());
    if (auto s = stmt->Exec(); !s) return std::unexpected(s.error());
    return Changes();
  }

  // Run for callers that need only success or failure, such as the work of a GroupCommitter,
  // which returns a Status.
  template <typename... Args>
  Status Do(std::string_view sql, Args&&... args) {
    auto n = Run(sql, std::forward<Args>(args)...);
    if (!n) return std::unexpected(n.error());
    return Ok();
  }

  // Runs a query (cached) with `args` bound in order and calls `on_row(const Statement&)` for
  // every row. `on_row` may return void, or bool where false stops early.
  template <typename Fn, typename... Args>
  Status Query(std::string_view sql, Fn&& on_row, Args&&... args) {
    auto stmt = PrepareCached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto s = stmt->BindAll(std::forward<Args>(args)...); !s) return s;
    return stmt->ForEachRow(std::forward<Fn>(on_row));
  }

  // Runs `sql_head` completed by "?, ..., ?)" once for each piece of at most kMaxInList
  // `values` (text or integers, bound in order) and calls `on_row` for every row as Query does.
  // The pieces are separate statements: wrap the call in a Transaction when they must succeed
  // or fail together.
  template <typename T, typename Fn>
  Status QueryInList(std::string_view sql_head, std::span<const T> values, Fn&& on_row) {
    for (std::size_t start = 0; start < values.size(); start += kMaxInList) {
      const auto piece = values.subspan(start, std::min(kMaxInList, values.size() - start));
      std::string sql(sql_head);
      sql += Placeholders(piece.size());
      sql += ')';
      auto stmt = Prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      for (std::size_t i = 0; i < piece.size(); ++i) {
        Status s;
        if constexpr (std::is_convertible_v<const T&, std::string_view>) {
          s = stmt->Bind(static_cast<int>(i + 1), std::string_view(piece[i]));
        } else {
          s = stmt->Bind(static_cast<int>(i + 1), static_cast<std::int64_t>(piece[i]));
        }
        if (!s) return s;
      }
      if (auto s = stmt->ForEachRow(on_row); !s) return s;
    }
    return Ok();
  }

  // QueryInList for a statement without rows, such as "DELETE FROM t WHERE id IN (".
  template <typename T>
  Status RunInList(std::string_view sql_head, std::span<const T> values) {
    return QueryInList(sql_head, values, [](const Statement&) {});
  }

  // Runs a query (cached) with `args` bound in order and returns the first column of its first
  // row as an integer; 0 when there is no row.
  template <typename... Args>
  Result<std::int64_t> QueryInt(std::string_view sql, Args&&... args) {
    auto stmt = PrepareCached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto s = stmt->BindAll(std::forward<Args>(args)...); !s) return std::unexpected(s.error());
    return stmt->StepInt();
  }

  std::int64_t LastInsertRowId() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t Changes() const;

  // Reads a single-row, single-column integer pragma ("journal_mode" gives text: see
  // PragmaText).
  Result<std::int64_t> PragmaInt(std::string_view name);
  Result<std::string> PragmaText(std::string_view name);

  sqlite3* raw() const;

 private:
  friend class Database;
  Conn(Database* db, std::unique_lock<std::mutex> lock) : db_(db), lock_(std::move(lock)) {}
  Database* db_;
  std::unique_lock<std::mutex> lock_;
};

// An open SQLite database file with its one connection. Thread-safe: Acquire() serialises
// callers; everything else goes through the Conn it returns.
class Database {
 public:
  // Opens `path` with `flags` (SQLITE_OPEN_* bits; SQLITE_OPEN_NOMUTEX is always added, see
  // the file comment). The default creates the file when missing. Extended result codes are
  // switched on.
  static Result<std::unique_ptr<Database>> Open(const std::string& path,
                                                int flags = SQLITE_OPEN_READWRITE |
                                                            SQLITE_OPEN_CREATE);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const { return path_; }

  // Waits for and takes exclusive use of the connection. After Close() the lease still comes
  // back, but every statement through it fails with "sqlite: database is closed".
  Conn Acquire();

  // Finalizes the cached statements and closes the connection. Waits for the current lease
  // holder. A second call does nothing.
  Status Close();

 private:
  friend class Conn;
  friend class Statement;
  Database(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}

  const std::string path_;
  std::mutex mu_;  // guards db_, cache_ and the use of the connection itself
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;  // SQL text -> idle compiled statement
};

// Incremental I/O on one BLOB value, for values too large to be held in memory at once: the
// value is read or written piece by piece in place. A blob's size is fixed when it is written
// by an INSERT or UPDATE (zeroblob(n) reserves n zero bytes to be filled in here); the table
// must have a rowid. Any change to the row through another statement expires the handle, and
// its later calls fail ("sqlite: ... (code 4)", SQLITE_ABORT).
//
//   auto blob = BlobStream::Open(conn, "messages", "content", rowid, BlobStream::kWrite);
//   if (!blob) return Fail(blob.error());
//   if (auto s = blob->Write(offset, piece); !s) return s;
//
// Like a Statement, a BlobStream must not outlive the Conn lease it came from. Move-only;
// closed when destroyed.
class BlobStream {
 public:
  enum Mode { kRead = 0, kWrite = 1 };

  // Opens column `column` of the row `rowid` of `table` in the main database. `table` and
  // `column` are constants of the program, like SQL text.
  static Result<BlobStream> Open(Conn& conn, std::string_view table, std::string_view column,
                                 std::int64_t rowid, Mode mode);

  BlobStream(BlobStream&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), blob_(std::exchange(other.blob_, nullptr)) {}
  BlobStream& operator=(BlobStream&& other) noexcept;
  BlobStream(const BlobStream&) = delete;
  BlobStream& operator=(const BlobStream&) = delete;
  ~BlobStream();

  // Bytes in the blob.
  std::uint64_t size() const;
  // Reads `out.size()` bytes from `offset`; the range must lie inside the blob.
  Status Read(std::uint64_t offset, std::span<char> out);
  // Writes `bytes` at `offset`; the range must lie inside the blob (a blob never grows here).
  Status Write(std::uint64_t offset, std::string_view bytes);

 private:
  BlobStream(sqlite3* db, sqlite3_blob* blob) : db_(db), blob_(blob) {}
  Status CheckRange(std::uint64_t offset, std::size_t n) const;
  sqlite3* db_ = nullptr;
  sqlite3_blob* blob_ = nullptr;
};

// A transaction on a leased connection: rolled back when destroyed unless Commit() succeeded.
// Writers use kImmediate, which takes the write lock at BEGIN so that a busy database is waited
// for at the start (busy_timeout) instead of failing with SQLITE_BUSY in the middle.
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate };

  static Result<Transaction> Begin(Conn& conn, Mode mode = Mode::kImmediate);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status Commit();
  // Explicit rollback; the destructor does the same, ignoring errors.
  Status Rollback();

 private:
  explicit Transaction(Conn* conn) : conn_(conn) {}
  Conn* conn_;  // null once committed or rolled back
};

}  // namespace korvid::sqlutils
