// The records that searches of the full-text index hand back.
//
// Each field is read from the stored document field named in its comment; that path is also
// the field's JSON key wherever a record is written out as JSON. Text values may carry the
// highlight marks the index was given around matched words (see fts/index/highlight.h); pages
// must render them through the one helper there, never as raw HTML.
//
// Plain values: copy them freely; not safe for concurrent mutation.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvid::fts {

// One message of a result list.
struct ResultMessage {
  std::string HUID;            // Metadata.HUID
  std::string Subject;         // Headers.Subject
  std::string From;            // Headers.From
  std::string To;              // Headers.To
  std::int64_t Size = 0;       // Metadata.Size
  std::int64_t DateEpoch = 0;  // Metadata.DateEpoch
  bool HasThread = false;      // Metadata.HasThread
  bool HasAttachment = false;  // Metadata.HasAttachment
  std::string MessageIDHash;   // Metadata.MessageIDHash

  friend bool operator==(const ResultMessage&, const ResultMessage&) = default;
};

// One page of a message list.
struct SearchResultMessages {
  std::uint64_t Total = 0;  // every matching message, not just this page
  std::int64_t Page = 0;    // as asked for
  std::int64_t Limit = 0;   // as asked for
  std::vector<ResultMessage> Messages;
};

// What the reading page shows of one message.
struct SearchResultMessageBriefInfo {
  std::string HUID;                    // Metadata.HUID
  std::int64_t DateEpoch = 0;          // Metadata.DateEpoch
  std::string Subject;                 // Headers.Subject
  std::string From;                    // Headers.From
  std::string To;                      // Headers.To
  std::string Cc;                      // Headers.Cc
  std::string ReplyTo;                 // Headers.Reply-To
  std::string ReturnPath;              // Headers.Return-Path
  std::vector<std::string> AttAUIDs;   // Attachments.AUID
  std::vector<std::string> AttNames;   // Attachments.Name
  std::vector<std::int64_t> AttSizes;  // Attachments.Size
  std::string Body;                    // Body

  friend bool operator==(const SearchResultMessageBriefInfo&,
                         const SearchResultMessageBriefInfo&) = default;
};

// The attachments of one message, one element per attachment, the same order in every list.
struct ResultAttachment {
  std::vector<std::string> AUID;             // Attachments.AUID
  std::vector<std::string> Name;             // Attachments.Name
  std::vector<std::string> MainContentType;  // Attachments.MainContentType
  std::vector<std::string> SubContentType;   // Attachments.SubContentType
};

// One attachment of one message.
struct SearchResultAttachment {
  std::string AUID;
  std::string Name;
  std::string MainContentType;
  std::string SubContentType;

  friend bool operator==(const SearchResultAttachment&, const SearchResultAttachment&) = default;
};

// The stored headers of one message: header name -> its stored value (a text or a list of
// texts).
using MessageHeaders = std::map<std::string, nlohmann::json>;

// One message of a conversation thread.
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
// and one more per level below. JSON keys: "Msg", "HasChild", "ChildThreads", "Depth".
struct EmailThread {
  ResultThreadMessage Msg;
  bool HasChild = false;
  std::vector<EmailThread> ChildThreads;
  int Depth = 0;
};

// The conversation threads around a message.
struct ThreadedMessages {
  std::uint64_t Count = 0;           // messages collected, over every node of every tree
  std::vector<EmailThread> Threads;  // top-level nodes, oldest first
};

}  // namespace korvid::fts
