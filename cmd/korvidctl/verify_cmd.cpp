// korvidctl verify: checks that the archive of the base directory (/opt/korvid, or
// $KORVID_BASE_DIR) is whole. Every attachment row must name a blob that exists, decrypts with
// the secret key, decompresses (when its name says so), matches the row's SHA-256 when the row
// has one, and hashes to its AUID, or, for a content stored above another one that holds its
// hash, to a lower AUID from which every AUID up to its own is recorded; every message row must
// name a blob that opens the same way, every placeholder archiving wrote into the stored
// message (parser::ArchivedPlaceholders, the rule rebuild follows) must name a recorded
// attachment, and every placeholder written into the message must be found where a rebuild
// looks for it (a part whose headers broke gives its placeholder back as text).
// Prints each problem and the counts; exits 1 on any problem.
//
// The databases are opened read-only, so the tool may run beside the daemon and changes
// nothing.
#include <glib.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvidctl/commands.h"
#include "cmd/korvidctl/storage_open.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/files.h"
#include "corekit/sqlutils/sqlutils.h"
#include "internal/cfg/paths.h"
#include "internal/encomp/encomp.h"
#include "internal/parser/mime.h"
#include "internal/parser/parser.h"
#include "internal/storage/storage.h"

namespace korvid::ctl {
namespace {

constexpr std::string_view kCmd = "verify";

struct Row {
  std::string id;  // HUID or AUID text
  std::string path;
  std::string sha256{};  // attachments: the content digest, empty when not recorded
};

int Complain(std::string_view message, int status) {
  std::fprintf(stderr, "korvidctl %.*s: %.*s\n", static_cast<int>(kCmd.size()), kCmd.data(),
               static_cast<int>(message.size()), message.data());
  return status;
}

// The (identity, path[, digest]) rows of `table`, read through a read-only connection. A file
// written before digests were kept has no such column: its rows come without one.
Result<std::vector<Row>> ReadRows(const std::string& file, std::string_view table,
                                  std::string_view key, std::string_view digest = {}) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::vector<Row>{};  // nothing archived yet
  auto db = sqlutils::Database::Open(file, SQLITE_OPEN_READONLY);
  if (!db) return Fail(db.error().Wrap("failed in opening " + file));
  std::vector<Row> rows;
  {
    auto conn = (*db)->Acquire();
    bool has_digest = false;
    if (!digest.empty()) {
      auto n = conn.QueryInt(
          fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = ?", table),
          digest);
      if (!n) return Fail(n.error().Wrap("failed in reading " + file));
      has_digest = *n > 0;
    }
    auto s =
        conn.Query(fmt::format("SELECT {}, path, {} FROM {} ORDER BY id", key,
                               has_digest ? digest : "''", table),
                   [&](const sqlutils::Statement& stmt) {
                     rows.push_back({stmt.ColumnText(0), stmt.ColumnText(1), stmt.ColumnText(2)});
                   });
    if (!s) return Fail(s.error().Wrap("failed in reading " + file));
  }
  (void)(*db)->Close();
  return rows;
}

// The AUIDs of the placeholders written into a stored message, read from its bytes whatever its
// part headers say: a line that is a placeholder (archiving writes it as text into the body, with
// its recipe), or a base64 run that decodes to one (as messages stored before recipes existed
// hold them). Each AUID counts as often as it was written.
std::map<std::string, int> WrittenPlaceholders(std::string_view message) {
  // "X-Korvid-AUI" encodes to these 16 characters at the start of a base64 body.
  constexpr std::string_view kBase64Prefix = "WC1Lb3J2aWQtQVVJ";
  std::map<std::string, int> found;
  auto add = [&](std::string_view body) {
    auto check = parser::ExtractAUIDFromPlaceholder(body);
    if (check && check->IsPlaceholder) ++found[check->AUID.String()];
  };
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t end = message.find('\n', pos);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = end + 1;
    if (line.starts_with("X-Korvid-AUID:")) {
      add(line);
    } else if (line.starts_with(kBase64Prefix)) {
      std::string run(line);  // the base64 run goes on to the next blank or boundary line
      while (pos < message.size()) {
        end = message.find('\n', pos);
        if (end == std::string_view::npos) end = message.size();
        std::string_view next = message.substr(pos, end - pos);
        if (next.ends_with('\r')) next.remove_suffix(1);
        if (next.empty() || next.starts_with("--")) break;
        run += next;
        pos = end + 1;
      }
      gsize n = 0;
      guchar* decoded = g_base64_decode(run.c_str(), &n);
      if (decoded != nullptr) add(std::string_view(reinterpret_cast<const char*>(decoded), n));
      g_free(decoded);
    }
  }
  return found;
}

class Verifier {
 public:
  Verifier(std::string key, std::shared_ptr<storage::Router> storage,
           const std::vector<Row>& attachments)
      : key_(std::move(key)), storage_(std::move(storage)) {
    for (const Row& row : attachments) recorded_.insert(row.id);
  }

  void Attachment(const Row& row) {
    auto [auid, ok] = StringToAUID(row.id);
    if (!ok) return Problem("attachment {}: invalid AUID", row.id);
    auto blob = storage_->ReadAttachment(row.path);
    if (!blob) return Problem("attachment {}: {}: {}", row.id, row.path, blob.error());
    auto content = Open(*blob, row.path);
    if (!content) return Problem("attachment {}: {}: {}", row.id, row.path, content.error());
    if (!row.sha256.empty() && encomp::ContentSHA256(*content) != row.sha256) {
      return Problem("attachment {}: {}: content does not match its SHA-256", row.id, row.path);
    }
    if (!HashLeadsTo(emailutils::XXHashString(*content), auid.value(), row)) {
      return Problem("attachment {}: {}: content does not hash to its AUID", row.id, row.path);
    }
    stored_.insert(row.id);
  }

  void Message(const Row& row) {
    auto [huid, ok] = StringToHUID(row.id);
    if (!ok) return Problem("message {}: invalid HUID", row.id);
    auto blob = storage_->ReadArchivedEmail(row.path);
    if (!blob) return Problem("message {}: {}: {}", row.id, row.path, blob.error());
    auto content = Open(*blob, row.path);
    if (!content) return Problem("message {}: {}: {}", row.id, row.path, content.error());
    // Kept whole by archiving: nothing in it was replaced, so nothing is to be found.
    if (parser::IsKeptWhole(*content)) return;
    auto env = parser::ReadEnvelope(*content);
    if (!env) return Problem("message {}: {}: {}", row.id, row.path, env.error());
    auto placeholders = parser::ArchivedPlaceholders(*env);
    if (!placeholders) return Problem("message {}: {}", row.id, placeholders.error());
    for (const auto& [part, auid, recipe] : *placeholders) {
      ++placeholders_;
      if (!stored_.contains(auid.String())) {
        Problem("message {}: placeholder names attachment {}, which is not stored", row.id,
                auid.String());
      }
    }
    // Placeholder text that is the whole body of some part is accounted for: archiving wrote it
    // there, or it is the text a sender wrote, which rebuild leaves alone. What remains was
    // written by archiving into a part whose headers broke.
    std::map<std::string, int> unfound = WrittenPlaceholders(*content);
    for (GMimePart* part : parser::LeafParts(*env)) {
      auto check = parser::PartPlaceholder(part);
      if (!check || !check->IsPlaceholder) continue;
      if (auto it = unfound.find(check->AUID.String()); it != unfound.end() && --it->second == 0) {
        unfound.erase(it);
      }
    }
    for (const auto& [auid, count] : unfound) {
      Problem(
          "message {}: placeholder of attachment {} is not found by rebuild ({} time(s)): "
          "the headers of its part are broken",
          row.id, auid, count);
    }
  }

  int problems() const { return problems_; }
  int placeholders() const { return placeholders_; }

 private:
  // Whether a content hashing to `hash` belongs under `auid`: its own hash, or (for a row that
  // records its digest) the next AUID above it once every AUID from the hash up was taken by
  // other contents.
  bool HashLeadsTo(std::uint64_t hash, std::uint64_t auid, const Row& row) const {
    if (hash == auid) return true;
    if (row.sha256.empty() || hash > auid || auid - hash > recorded_.size()) return false;
    for (std::uint64_t taken = hash; taken < auid; ++taken) {
      if (!recorded_.contains(AUID(taken).String())) return false;
    }
    return true;
  }

  Result<std::string> Open(const std::string& blob, const std::string& path) {
    return encomp::DecompressAndDecrypt(key_, storage::IsCompressedBlobPath(path), blob);
  }

  template <typename... Args>
  void Problem(fmt::format_string<Args...> format, Args&&... args) {
    ++problems_;
    std::printf("problem: %s\n", fmt::format(format, std::forward<Args>(args)...).c_str());
  }

  const std::string key_;
  const std::shared_ptr<storage::Router> storage_;
  std::set<std::string> stored_;    // AUIDs whose blob checked out
  std::set<std::string> recorded_;  // AUIDs that have a row
  int problems_ = 0;
  int placeholders_ = 0;
};

}  // namespace

int RunVerify(std::span<char* const> args) {
  if (!args.empty()) return Complain("usage: korvidctl verify", 2);
  const cfg::PathSet& paths = cfg::Paths();
  auto key = ReadSecretKeyFile(paths.secret_key_file);
  if (!key) return Complain(key.error().message(), 1);

  auto storage = OpenArchiveStorage(paths);
  if (!storage) return Complain(storage.error().message(), 1);

  auto attachments = ReadRows(paths.attachments_db, "attachments", "auid", "sha256");
  if (!attachments) return Complain(attachments.error().message(), 1);
  auto messages = ReadRows(paths.messages_db, "messages", "huid");
  if (!messages) return Complain(messages.error().message(), 1);

  Verifier v(*key, *storage, *attachments);
  for (const Row& row : *attachments) v.Attachment(row);
  for (const Row& row : *messages) v.Message(row);

  std::printf("messages: %zu, attachments: %zu, placeholders: %d, problems: %d\n", messages->size(),
              attachments->size(), v.placeholders(), v.problems());
  return v.problems() == 0 ? 0 : 1;
}

}  // namespace korvid::ctl
