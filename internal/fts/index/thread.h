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
#include "internal/fts/records.h"

namespace korvid::fts::index {

// Searches of one thread walk beyond the first one.
inline constexpr int kThreadMaxDepth = 10;
// Messages returned by one search of a thread walk.
inline constexpr std::size_t kThreadSearchSize = 100;

using fts::EmailThread;
using fts::ResultThreadMessage;
using fts::ThreadedMessages;

// The stored field paths are the keys.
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
