// Archiving one queued message, and storing one attachment of it.
#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "cmd/korvidd/indexer/indexer.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/backends/stores.h"
#include "internal/encomp/encomp.h"
#include "internal/storage/storage.h"

namespace korvid::indexer {

// A permit of the indexer's CPU semaphore, not held at first; Acquire() and Release() take it
// for CPU work and let it go around a disk wait. Used by one thread.
class CpuSlot {
 public:
  explicit CpuSlot(std::counting_semaphore<>& slots) : slots_(slots) {}
  ~CpuSlot() { Release(); }
  CpuSlot(const CpuSlot&) = delete;
  CpuSlot& operator=(const CpuSlot&) = delete;

  void Acquire() {
    if (held_) return;
    slots_.acquire();
    held_ = true;
  }
  void Release() {
    if (!held_) return;
    slots_.release();
    held_ = false;
  }

 private:
  std::counting_semaphore<>& slots_;
  bool held_ = false;
};

namespace {

// Gives the slot back for the life of the scope (a disk wait) and takes it again at its end.
class DiskWait {
 public:
  explicit DiskWait(CpuSlot& slot) : slot_(slot) { slot_.Release(); }
  ~DiskWait() { slot_.Acquire(); }
  DiskWait(const DiskWait&) = delete;
  DiskWait& operator=(const DiskWait&) = delete;

 private:
  CpuSlot& slot_;
};

using Clock = std::chrono::steady_clock;
using logger::Esc;

std::int64_t Ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// `dir` and `name` joined by one "/" (directories are local paths or S3 key prefixes).
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

void AddUnique(std::vector<std::string>* list, const std::vector<std::string>& add) {
  for (const auto& d : add) {
    if (std::find(list->begin(), list->end(), d) == list->end()) list->push_back(d);
  }
}

}  // namespace

void Indexer::SetParseError(std::int64_t id, std::string_view subject, const Error& error) {
  if (auto s = deps_.queue->SetParseError(id, subject, error.message()); !s) {
    logger::Error("[SQL] failed in setting parse error for queued message: {}, {}", id, s.error());
  }
}

Result<Indexer::PriorCopy> Indexer::FindPrior(HUID huid, std::string_view content) {
  auto has = deps_.metadata->HasMessage(huid);
  if (!has) return Fail(has.error());
  if (!*has) return PriorCopy{};
  auto path = deps_.metadata->GetMessagePath(huid);
  if (!path) return Fail(path.error());
  auto blob = deps_.storage->ReadArchivedEmail(*path);
  if (!blob) {
    return PriorCopy{.kind = Prior::kUnreadable, .path = *path, .error = blob.error().message()};
  }
  // Opening costs one key derivation; it runs only for a HUID that arrives again, and a blob
  // that is torn or sealed wrongly is as lost as a missing one.
  auto plain = encomp::DecompressAndDecrypt(options_.secret_key,
                                            storage::IsCompressedBlobPath(*path), *blob);
  if (!plain) {
    return PriorCopy{.kind = Prior::kUnreadable, .path = *path, .error = plain.error().message()};
  }
  return PriorCopy{.kind = *plain == content ? Prior::kSame : Prior::kOther, .path = *path};
}

void Indexer::DropBlob(HUID huid, const std::string& path, const std::string& kept) {
  if (path == kept) return;
  const std::string orphan[] = {path};
  if (auto s = deps_.storage->DeleteArchivedEmails(orphan); !s) {
    logger::Warn("[{}] Failed in removing unused message blob: {}, {}", huid, path, s.error());
  }
}

Result<ArchiveResult> Indexer::ParseMail(std::int64_t id, std::string_view huid_text,
                                         std::string_view owner, std::uint64_t size,
                                         std::int64_t arrived) {
  // A large message waits for the one large-message slot before its body is read.
  bool large = options_.large_message_bytes != 0 && size >= options_.large_message_bytes;
  if (large) {
    while (!large_message_slot_.try_acquire_for(std::chrono::milliseconds(100))) {
      if (stopping_.load()) {
        return Fail("archiving of {} given up while stopping; it stays queued", huid_text);
      }
    }
  }
  struct SlotRelease {
    std::binary_semaphore* slot;
    ~SlotRelease() {
      if (slot != nullptr) slot->release();
    }
  } release{large ? &large_message_slot_ : nullptr};

  const int attempts = std::max(1, options_.archive_attempts);
  auto pause = options_.retry_pause;
  for (int attempt = 1;; ++attempt) {
    auto result = ArchiveOnce(id, huid_text, owner, size, arrived, attempt == attempts);
    if (result || !result.error().Is(kRetryLater)) return result;
    std::unique_lock lock(wake_mu_);
    if (wake_cv_.wait_for(lock, pause, [this] { return stopping_.load(); })) {
      return Fail("archiving of {} given up while stopping; it stays queued", huid_text);
    }
    pause *= 2;
  }
}

Result<ArchiveResult> Indexer::ArchiveOnce(std::int64_t id, std::string_view huid_text,
                                           std::string_view owner, std::uint64_t size_hint,
                                           std::int64_t arrived, bool last) {
  const auto start = Clock::now();
  CpuSlot slot(cpu_slots_);
  std::string subject;
  // Logs the failure, records it on the queue row and hands it back.
  auto fail = [&](std::string message) -> std::unexpected<korvid::Error> {
    logger::Error("{}", message);
    Error e(std::move(message));
    SetParseError(id, subject, e);
    return std::unexpected(std::move(e));
  };
  // A failure to read or write may pass: before the last attempt it is only logged.
  auto fail_io = [&](std::string message) -> std::unexpected<korvid::Error> {
    if (last) return fail(std::move(message));
    logger::Warn("{}; trying again.", message);
    return std::unexpected(Error(std::string(kRetryLater)));
  };

  // 1. The queued message.
  auto [queue_huid, valid] = StringToHUID(huid_text);
  if (!valid) return fail("INVALID_HUID");
  // Read into the buffer the parser keeps, so the message is held once.
  parser::MessageBytes message;
  message.Reserve(size_hint);
  auto found = deps_.queue->CopyRawMessage(
      queue_huid, [&](std::string_view piece) { return message.Append(piece); });
  if (!found) {
    if (message.too_large()) return fail(found.error().message());
    return fail_io(found.error().message());
  }
  if (!*found) return fail("INVALID_HUID");
  const auto raw_size = static_cast<std::int64_t>(message.size());
  // Parsing, sealing and building the document use the CPU; the reads and writes between
  // them wait for the disk without the permit.
  slot.Acquire();

  // 2. Full parse, with the owner rule of the row.
  parser::ParseOptions options;
  if (!owner.empty()) {
    options.Owner = std::string(owner);
    options.SetOwnerHeader = true;
  } else {
    options.DeleteOwnerHeader = true;
  }
  options.MaxMimeParts = options_.max_mime_parts;
  options.MaxMimeDepth = options_.max_mime_depth;
  if (arrived > 0) options.ArrivalTime = std::chrono::sys_seconds(std::chrono::seconds(arrived));
  auto parsed = parser::ParseFullMsg(std::move(message), options);
  if (!parsed) {
    // The parser's error may quote the message's headers.
    return fail(fmt::format("Failed in parsing queued message: {}, {}", huid_text,
                            Esc{parsed.error().message()}));
  }
  parser::EmailMetadata& m = *parsed;
  subject = m.Subject;
  if (!m.Envelope.errors().empty()) {
    // Archived all the same; the findings also go into its index document ("parse_warnings").
    std::vector<std::string> findings;
    for (const auto& e : m.Envelope.errors()) {
      if (findings.size() == 10) break;
      findings.push_back(e.String());
    }
    logger::Warn("[{}] Message read with {} finding(s): {}. Message-ID={}", huid_text,
                 m.Envelope.errors().size(), Esc{strings::Join(findings, "; ")}, Esc{m.MessageID});
  }
  if (m.Envelope.IsKeptWhole()) {
    logger::Warn("[{}] Message kept whole, not split into attachments ({}). Message-ID={}",
                 huid_text, m.Envelope.errors().front().String(), Esc{m.MessageID});
  }

  // 3. Size, date and the directory of the queue row's HUID (for a journal report that is the
  // report's, while the names below use the journaled message's HUID).
  m.Size = raw_size;
  const std::int64_t date = m.Date.time_since_epoch().count();
  const std::string dir = deps_.storage->GenArchivingDir(queue_huid);

  // 4. Attachments: each stored once, replaced by its placeholder.
  parser::WalkTotals walk;
  if (!m.Attachments.empty()) {
    auto totals = m.WalkAttachment(
        dir, date,
        [this, &slot](HUID h, std::string_view d, std::int64_t t, parser::EmailAttachment& a) {
          return WalkAttachment(h, d, t, a, slot);
        });
    if (!totals) {
      return fail_io(
          fmt::format("Failed in processing attachments {}: {}", huid_text, totals.error()));
    }
    walk = *totals;
  }

  // 5. The message as kept: owner rule applied, placeholders in place.
  auto rebuilt = m.WriteMessage();
  if (!rebuilt) {
    return fail(fmt::format("Failed in rebuilding parsed mail entities: {}, {}", huid_text,
                            rebuilt.error()));
  }

  // 6. What the archive already holds under this HUID decides what becomes of this copy. An
  // archive is evidence: a readable copy is never replaced, whatever arrives later under its HUID.
  slot.Release();
  auto prior = FindPrior(m.HUID, *rebuilt);
  if (!prior) {
    return fail_io(fmt::format("Failed in looking up archived message: {}. key={}, Message-ID={}",
                               prior.error(), huid_text, Esc{m.MessageID}));
  }
  std::string path = prior->path;
  std::int64_t archived_size = walk.StoredSize;
  if (prior->kind == Prior::kNone || prior->kind == Prior::kUnreadable) {
    // 7. Seal it.
    slot.Acquire();
    auto sealed =
        encomp::CompressAndEncrypt(options_.secret_key, m.HUID.String() + ".eml", "", *rebuilt);
    if (!sealed) {
      return fail(fmt::format("Failed in compressing or encrypting file: {}. key={}, Message-ID={}",
                              sealed.error(), huid_text, Esc{m.MessageID}));
    }
    path = JoinPath(dir, storage::MessageBlobName(m.HUID));
    archived_size += static_cast<std::int64_t>(sealed->blob.size());

    // 8. The blob first, durably: a row must never name a missing blob.
    slot.Release();
    if (auto saved = deps_.storage->SaveEmail(path, sealed->blob); !saved) {
      return fail_io(fmt::format("Failed in saving message: {}. key={}, Message-ID={}",
                                 saved.error(), huid_text, Esc{m.MessageID}));
    }

    // 9. Then its row: a new one, or the unreadable copy's row pointed at this blob.
    const tables::Message row{.HUIDStr = m.HUID.String(),
                              .Path = path,
                              .Date = date,
                              .Size = raw_size,
                              .ArchivedSize = archived_size,
                              .LastSeen = date};
    if (prior->kind == Prior::kNone) {
      auto existed = deps_.metadata->NewMessage(row);
      if (!existed) {
        return fail_io(fmt::format("Failed in adding message: {}. key={}, Message-ID={}",
                                   existed.error(), huid_text, Esc{m.MessageID}));
      }
      if (*existed) {
        // Another worker recorded the HUID since the look-up: this copy is judged against the
        // winner's, and its blob goes unless it repairs an unreadable one.
        auto winner = FindPrior(m.HUID, *rebuilt);
        if (!winner) {
          return fail_io(
              fmt::format("Failed in looking up archived message: {}. key={}, "
                          "Message-ID={}",
                          winner.error(), huid_text, Esc{m.MessageID}));
        }
        prior = std::move(winner);
        if (prior->kind != Prior::kUnreadable) {
          DropBlob(m.HUID, path, prior->path);
          path = prior->path;
          archived_size = walk.StoredSize;
        }
      }
    }
    if (prior->kind == Prior::kUnreadable) {
      if (auto s = deps_.metadata->UpdateMessageBlob(row); !s) {
        return fail_io(fmt::format("Failed in adding message: {}. key={}, Message-ID={}", s.error(),
                                   huid_text, Esc{m.MessageID}));
      }
      logger::Warn("[{}] Archived copy of message {} was unreadable ({}); replaced by this copy.",
                   huid_text, m.HUID, prior->error);
    }
  }
  // The archive keeps an earlier copy: this one is a duplicate. The same content again (a
  // re-queued message, or one whose archiving was cut short after its row) still queues its
  // document, which is the kept copy's; other content queues none, so that the index keeps
  // describing the kept copy.
  const bool duplicate = prior->kind == Prior::kSame || prior->kind == Prior::kOther;
  if (prior->kind == Prior::kOther) {
    if (auto s = deps_.queue->DequeueMessage(queue_huid); !s) {
      logger::Error("[SQL] Failed in dequeuing message: {}, {}", huid_text, s.error());
    }
    deps_.stats->IncreaseNumDuplicated(backends::StatsTime::NowUTC());
    logger::Info(
        "[{}] Duplicate of archived message {} with other content; the archived copy is kept. "
        "Message-ID={}, Size={}, Duration={}ms.",
        huid_text, m.HUID, Esc{m.MessageID}, FormatSize(raw_size), Ms(Clock::now() - start));
    return ArchiveResult{.huid = m.HUID,
                         .path = path,
                         .msg_size = raw_size,
                         .attachments = m.NumAttachments,
                         .duplicated = walk.Duplicates,
                         .duplicate = true};
  }

  // 10. Direction against the hosted domains; a failed query counts as "not hosted".
  std::vector<std::string> hosted;
  if (!m.FromDomain.empty()) {
    auto from = deps_.core->FilterHostedEmailDomains({m.FromDomain});
    if (from && !from->empty()) {
      m.IsOutbound = true;
      AddUnique(&hosted, *from);
    }
  }
  std::vector<std::string> to = m.RecipientDomains;
  to.insert(to.end(), m.EnvelopeDomains.begin(), m.EnvelopeDomains.end());
  if (!to.empty()) {
    auto rcpt = deps_.core->FilterHostedEmailDomains(to);
    if (rcpt && !rcpt->empty()) {
      m.IsInbound = true;
      AddUnique(&hosted, *rcpt);
    }
  }

  // 11. The full-text document.
  slot.Acquire();
  const auto now = options_.now
                       ? options_.now()
                       : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string json;
  try {
    const parser::Doc doc = m.FullMsgToFTSDoc(now);
    json = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (deps_.debug_fts) logger::Info("[FTS] Document: {}", Esc{json});
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed in (json) marshaling fts document to bytes: {}, {}", huid_text,
                            e.what()));
  }

  // 12. Queue the document while the queue row still exists: if this fails the row keeps the
  // message, marked, instead of an archived message that can never be found.
  slot.Release();
  if (auto s = deps_.fts_queue->Enqueue(m.HUID, json); !s) {
    return fail_io(fmt::format("Failed in enqueuing fts doc: {}, {}", m.HUID, s.error()));
  }
  NotifyFTSQueue();

  // 13. Every blob is durable and recorded, the document queued: the queue row can go.
  if (auto s = deps_.queue->DequeueMessage(queue_huid); !s) {
    logger::Error("[SQL] Failed in dequeuing message: {}, {}", huid_text, s.error());
  }

  if (duplicate) {
    // Its figures were added when the kept copy was archived.
    deps_.stats->IncreaseNumDuplicated(backends::StatsTime::NowUTC());
    logger::Info(
        "[{}] Duplicate of archived message {} with the same content; the archived copy is "
        "kept. Message-ID={}, Size={}, Duration={}ms.",
        huid_text, m.HUID, Esc{m.MessageID}, FormatSize(raw_size), Ms(Clock::now() - start));
  } else {
    // 14. Statistics, at the message's Date on the sender's clock.
    const backends::NewMessageStatistics figures{.MsgSize = raw_size,
                                                 .MsgArchivedSize = archived_size,
                                                 .MsgSavedSize = raw_size - archived_size,
                                                 .NumAttachments = m.NumAttachments,
                                                 .NumDuplicatedAtts = walk.Duplicates,
                                                 .AttSize = walk.TotalSize,
                                                 .AttArchivedSize = walk.StoredSize,
                                                 .AttSavedSize = walk.TotalSize - walk.StoredSize};
    backends::StatsTime when;
    if (m.Date != parser::kZeroTime) {
      when.unix_seconds = date;
      auto header = m.Headers.find("Date");
      if (header != m.Headers.end() && !header->second.empty()) {
        when.utc_offset_seconds = DateHeaderOffset(header->second.front());
      }
    }
    // 15. The per-account rows, the all-time row and the counters, in one commit.
    if (auto s = deps_.archiving_stats->AddArchivedMessage({.FromEmail = m.FromEmail,
                                                            .FromDomain = m.FromDomain,
                                                            .EnvelopeTos = m.EnvelopeTos,
                                                            .Recipients = m.Recipients,
                                                            .Date = when},
                                                           figures);
        !s) {
      logger::Warn("[SQL] Failed in updating archiving stats: {}", s.error());
    }

    // 16. The log line.
    const auto duration = Ms(Clock::now() - start);
    if (m.NumAttachments > 0) {
      const std::string att_saved = figures.AttSavedSize > 0 ? FormatSize(figures.AttSavedSize)
                                                             : std::string("0 (not compressed)");
      logger::Info(
          "[{}] Archived. Message-ID={}, Size={}, Saved={}. {} attachment(s), {} duplicated, "
          "Size={}, Saved={}, Duration={}ms (SaveAttachments={}ms, Compression={}ms, "
          "Encryption={}ms).",
          huid_text, Esc{m.MessageID}, FormatSize(raw_size), FormatSize(figures.MsgSavedSize),
          m.NumAttachments, walk.Duplicates, FormatSize(walk.TotalSize), att_saved, duration,
          Ms(walk.Save), Ms(walk.Compression), Ms(walk.Encryption));
    } else {
      logger::Info("[{}] Archived. Message-ID={}, Size={}, Saved={}, Duration={}ms.", huid_text,
                   Esc{m.MessageID}, FormatSize(raw_size), FormatSize(figures.MsgSavedSize),
                   duration);
    }
  }

  // 17. Participants of hosted domains become known mailboxes.
  if (auto s = deps_.core->StoreHostedEmails(hosted, m.Participants); !s) {
    logger::Error("Failed in storing hosted emails: {}, {}", huid_text, s.error());
  }

  return ArchiveResult{.huid = m.HUID,
                       .path = path,
                       .msg_size = raw_size,
                       .msg_archived_size = archived_size,
                       .attachments = m.NumAttachments,
                       .duplicated = walk.Duplicates,
                       .duplicate = duplicate};
}

std::string Indexer::StoredDigest(std::string_view who, const tables::Attachment& row,
                                  CpuSlot& slot) {
  if (!row.SHA256.empty()) return row.SHA256;
  Result<std::string> blob;
  {
    DiskWait wait(slot);
    blob = deps_.storage->ReadAttachment(row.Path);
  }
  auto content = blob ? encomp::DecompressAndDecrypt(options_.secret_key,
                                                     storage::IsCompressedBlobPath(row.Path), *blob)
                      : Result<std::string>(Fail(blob.error()));
  if (!content) {
    logger::Warn(
        "[{}] Stored attachment AUID={} cannot be read to compare contents: {}, {}; it counts as "
        "other content.",
        who, row.AUIDStr, row.Path, content.error());
    return {};
  }
  std::string digest = encomp::ContentSHA256(*content);
  auto [auid, valid] = StringToAUID(row.AUIDStr);
  DiskWait wait(slot);
  if (auto s = deps_.metadata->SetAttachmentSHA256(auid, digest); !s) {
    logger::Warn("[{}] Failed in recording digest of attachment: {}, {}", who, row.AUIDStr,
                 s.error());
  }
  return digest;
}

Result<int> Indexer::FillDigests(std::stop_token stop, std::int64_t* after, int limit) {
  auto rows = deps_.metadata->GetAttachmentsWithoutSHA256(*after, limit);
  if (!rows) return Fail(rows.error());
  // Opening a blob costs a key derivation: it takes a worker's CPU permit like archiving does.
  CpuSlot slot(cpu_slots_);
  int n = 0;
  for (const tables::Attachment& row : *rows) {
    if (stop.stop_requested()) break;
    slot.Acquire();
    StoredDigest("Digests", row, slot);
    slot.Release();
    *after = row.ID;
    ++n;
  }
  return n;
}

void Indexer::DigestLoop(std::stop_token stop) {
  constexpr int kBatch = 100;
  std::int64_t after = 0;
  std::int64_t filled = 0;
  while (!stop.stop_requested()) {
    auto n = FillDigests(stop, &after, kBatch);
    if (!n) {
      logger::Warn("[Digests] Failed in listing attachments without digest: {}", n.error());
      Sleep(stop, options_.smtp_idle_wait, &digest_wake_);
      continue;
    }
    if (*n == 0) {
      if (filled > 0)
        logger::Info("[Digests] Looked at {} attachment(s) stored without digest.", filled);
      return;
    }
    filled += *n;
  }
}

Result<parser::AttachmentStep> Indexer::WalkAttachment(HUID huid, std::string_view dir,
                                                       std::int64_t date,
                                                       parser::EmailAttachment& a, CpuSlot& slot) {
  const AUID hashed = a.AUID;
  if (!hashed.IsValid()) return Fail("INVALID_AUID");
  // The AUID is a 64-bit hash that can be forged to match a real content. The digest tells
  // contents apart: a content that finds its AUID held by another one is stored under the next
  // AUID above it that is free, or that holds this same content.
  const std::string digest = encomp::ContentSHA256(a.RawBytes);
  AUID auid = hashed;
  auto collision = [&](std::string_view how) {
    if (auid == hashed) return;
    logger::Warn(
        "[{}] AUID collision: attachment content differs from the one stored under AUID={}; {} "
        "AUID={}. ContentType={}, Size={}, SHA-256={}.",
        huid, hashed, how, auid, Esc{a.ContentType}, FormatSize(a.Size), digest);
  };
  parser::AttachmentStep step;
  auto duplicate = [&]() -> Result<parser::AttachmentStep> {
    a.AUID = auid;
    collision("the same content is kept under");
    logger::Info("[{}] Duplicate attachment: AUID={}, ContentType={}, Size={}.", huid, auid,
                 Esc{a.ContentType}, FormatSize(a.Size));
    step.StoredSize = 0;
    step.Duplicates = 1;
    return step;
  };

  for (;;) {
    Result<std::optional<tables::Attachment>> row;
    {
      DiskWait wait(slot);
      row = deps_.metadata->GetAttachment(auid);
    }
    if (!row) return Fail(row.error());
    if (*row) {
      if (StoredDigest(huid.String(), **row, slot) == digest) {
        DiskWait wait(slot);
        if (auto s = deps_.metadata->UpdateAttachmentLastSeen(auid, date); !s) {
          logger::Error("failed in updating last seen date of attachment: {}, {}", auid, s.error());
          return Fail(s.error());
        }
        return duplicate();
      }
      if (auid.value() == std::numeric_limits<std::uint64_t>::max()) {
        return Fail("no free AUID for attachment content above {}", hashed);
      }
      auid = AUID(auid.value() + 1);
      continue;
    }

    auto sealed =
        encomp::CompressAndEncrypt(options_.secret_key, auid.String(), a.ContentType, a.RawBytes);
    if (!sealed) return Fail(sealed.error());
    step.Compression += sealed->compression_time;
    step.Encryption += sealed->encryption_time;
    const auto blob_size = static_cast<std::int64_t>(sealed->blob.size());
    if (sealed->compressed) {
      logger::Debug(
          "[{}] Attachment compressed and encrypted. AUID={}, ContentType={}, Size={}, "
          "Compression={}ms, Encryption={}ms.",
          huid, auid, Esc{a.ContentType}, FormatSize(blob_size), Ms(sealed->compression_time),
          Ms(sealed->encryption_time));
    } else {
      logger::Debug(
          "[{}] Attachment encrypted (not compressed). AUID={}, ContentType={}, Size={}, "
          "Encryption={}ms.",
          huid, auid, Esc{a.ContentType}, FormatSize(blob_size), Ms(sealed->encryption_time));
    }
    const std::string path = JoinPath(dir, storage::AttachmentBlobName(auid, sealed->compressed));

    // The blob first, durably; only then the row that names it.
    DiskWait wait(slot);
    auto saved = deps_.storage->SaveAttachment(path, sealed->blob);
    if (!saved) {
      logger::Error("Failed in saving attachment: huid={}, auid={}, error={}", huid, auid,
                    saved.error());
      return Fail(saved.error());
    }
    step.Save += *saved;

    auto existed = deps_.metadata->NewAttachment({.AUIDStr = auid.String(),
                                                  .Path = path,
                                                  .Date = date,
                                                  .Size = a.Size,
                                                  .ArchivedSize = blob_size,
                                                  .LastSeen = date,
                                                  .SHA256 = digest});
    if (!existed) return Fail(existed.error());
    if (*existed) {
      // Another worker recorded this AUID a moment earlier. Its row names its own blob; ours is
      // named by no row and goes, unless both are the same file. Its content is judged as any
      // stored one: the same is a duplicate, another sends this one further up.
      auto winner = deps_.metadata->GetAttachmentPath(auid);
      if (winner && winner->path != path) {
        const std::string orphan[] = {path};
        if (auto s = deps_.storage->DeleteAttachments(orphan); !s) {
          logger::Warn("[{}] Failed in removing unused attachment blob: {}, {}", huid, path,
                       s.error());
        }
      }
      continue;
    }

    a.AUID = auid;
    a.ArchivedSize = blob_size;
    a.SavedSize = a.Size - blob_size;
    collision("stored under");
    if (sealed->compressed && a.Size > blob_size) {
      logger::Info(
          "[{}] Attachment archived. AUID={}, Content-Type={}, Size={}, Saved={}, "
          "Compression={}ms, Encryption={}ms.",
          huid, auid, Esc{a.ContentType}, FormatSize(a.Size), FormatSize(a.Size - blob_size),
          Ms(step.Compression), Ms(step.Encryption));
    } else {
      logger::Info("[{}] Attachment archived. AUID={}, Content-Type={}, Size={}, Encryption={}ms.",
                   huid, auid, Esc{a.ContentType}, FormatSize(a.Size), Ms(step.Encryption));
    }
    step.StoredSize = blob_size;
    step.Duplicates = 0;
    return step;
  }
}

}  // namespace korvid::indexer
