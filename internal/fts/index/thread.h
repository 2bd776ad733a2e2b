// Conversation threads: every archived message linked to a starting set of messages through
// Message-ID, In-Reply-To and References, arranged as a tree of replies.
//
// Links are followed through the hashed message identifiers stored in each document
// (Metadata.MessageIDHash, Metadata.InReplyToMessageIDHash, Metadata.ReferenceMessageIDHashes),
// one search per step outwards, so a raw identifier is never compared. The walk is bounded: each
// search returns at most kThreadSearchSize messages and at most kThreadMaxDepth + 1 searches are
// run, so a huge or looping conversation costs a fixed amount of work.
//
// With a non-empty owner every search requires the owner's exact participant term, so an end
// user only ever sees the messages of a conversation they sent or received.
//
// Thread-safety: the functions keep no state; they may run on many threads at once against the
// same index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/fts/index/search.h"

namespace korvid::fts::index {

// Searches of one thread walk beyond the first one.
inline constexpr int kThreadMaxDepth = 10;
// Messages returned by one search of a thread walk.
inline constexpr std::size_t kThreadSearchSize = 100;

// One message of a thread; JSON keys are the stored field paths.
struct ResultThreadMessage {
  std::string HUID;                                   // Metadata.HUID
  std::string Subject;                                // Headers.Subject
  std::string From;                                   // Headers.From
  std::string To;                                     // Headers.To
  std::string InReplyToMessageIDHash;                 // Metadata.InReplyToMessageIDHash
  std::int64_t Size = 0;                              // Metadata.Size
  std::int64_t DateEpoch = 0;                         // Metadata.DateEpoch
  bool HasThread = false;                             // Metadata.HasThread
  bool HasAttachment = false;                         // Metadata.HasAttachment
  std::string MessageIDHash;                          // Metadata.MessageIDHash
  std::vector<std::string> ReferenceMessageIDHashes;  // Metadata.ReferenceMessageIDHashes

  friend bool operator==(const ResultThreadMessage&, const ResultThreadMessage&) = default;
};

// One node of a thread tree: a message and the replies to it. Depth is 0 for top-level nodes
// and one more per level below.
struct EmailThread {
  ResultThreadMessage Msg;
  bool HasChild = false;
  std::vector<EmailThread> ChildThreads;
  int Depth = 0;
};

struct ThreadedMessages {
  std::uint64_t Count = 0;           // messages collected, over every node of every tree
  std::vector<EmailThread> Threads;  // top-level nodes, oldest first
};

nlohmann::json ToJSON(const ResultThreadMessage& m);
// Keys "Msg", "HasChild", "ChildThreads" (always a list) and "Depth".
nlohmann::json ToJSON(const EmailThread& t);

// The messages linked to `hashes` (normally the MessageIDHash of the message being opened),
// restricted to `owner` when it is not empty, arranged by OrganizeThreadMsgs. No message
// found is an empty result, not an error; an engine error is returned at once.
Result<ThreadedMessages> GetThreadedMessages(const SearchFunc& search, std::string_view owner,
                                             const std::vector<std::string>& hashes);

// Arranges messages as trees of replies. The messages are ordered by date, oldest first, equal
// dates by HUID text. The oldest is the root (depth 0) and takes its replies, their replies and
// so on, recursively; every message that does not descend from the root becomes a top-level node
// of its own with no children, in date order after the root. A reply is linked to its parent by
// InReplyToMessageIDHash equal to the parent's MessageIDHash; an empty hash links nothing.
std::vector<EmailThread> OrganizeThreadMsgs(std::vector<ResultThreadMessage> messages);

}  // namespace korvid::fts::index
