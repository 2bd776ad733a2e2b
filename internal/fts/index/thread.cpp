/*
 * Collects a conversation by walking outwards from a few hashes, then nests the collected messages
 * as replies. GetThreadedMessages runs one search per round, turns the hits into flat records, and
 * uses the hashes they carry that have not been searched yet as the next round's query. When no
 * new hashes turn up, a search finds nothing or the round limit is hit, OrganizeThreadMsgs sorts
 * the flat list by date and moves each record into exactly one node. The tree is thus built from
 * In-Reply-To links alone, while References only widen the walk.
 */
#include "internal/fts/index/thread.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "corekit/logger/logger.h"

namespace korvid::fts::index {
namespace {

using json = nlohmann::json;

// The stored fields a ResultThreadMessage is read from.
const std::vector<std::string>& ThreadMessageFields() {
  // Keep this list in step with ToThreadMessage: a path absent from a hit reads there as an empty
  // text, zero or false without an error, except Metadata.HUID, which rejects the hit.
  static const std::vector<std::string> fields = {"Metadata.HUID",
                                                  "Headers.Subject",
                                                  "Headers.From",
                                                  "Headers.To",
                                                  "Metadata.InReplyToMessageIDHash",
                                                  "Metadata.Size",
                                                  "Metadata.DateEpoch",
                                                  "Metadata.HasThread",
                                                  "Metadata.HasAttachment",
                                                  "Metadata.MessageIDHash",
                                                  "Metadata.ReferenceMessageIDHashes"};
  return fields;
}

// An empty value, or the hash of an empty identifier, names no message.
bool IsLinkHash(std::string_view hash) { return !hash.empty() && hash != "0"; }

// A stored value read as one text: a text, or the first text of a list.
std::string TextOf(const json& fields, const char* path) {
  auto it = fields.find(path);
  if (it == fields.end()) return {};
  // front() is undefined on an empty array, so an empty list is kept as it is and then fails the
  // text test, giving an empty string.
  const json& v = it->is_array() && !it->empty() ? it->front() : *it;
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A stored value read as a list of texts; a single text is a one-element list.
std::vector<std::string> TextsOf(const json& fields, const char* path) {
  std::vector<std::string> out;
  auto it = fields.find(path);
  if (it == fields.end()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const json& v : *it) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

std::int64_t IntOf(const json& fields, const char* path) {
  auto it = fields.find(path);
  if (it == fields.end()) return 0;
  const json& v = it->is_array() && !it->empty() ? it->front() : *it;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // The cast drops the fraction, so 12.9 reads as 12.
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  return 0;
}

// Only a JSON true counts; the number 1 or the text "true" reads as false.
bool BoolOf(const json& fields, const char* path) {
  auto it = fields.find(path);
  if (it == fields.end()) return false;
  const json& v = it->is_array() && !it->empty() ? it->front() : *it;
  return v.is_boolean() && v.get<bool>();
}

// Reads one hit into a record; fails when the hit carries no message identifier.
Result<ResultThreadMessage> ToThreadMessage(const Hit& hit) {
  const json& f = hit.fields;
  ResultThreadMessage m;
  m.HUID = TextOf(f, "Metadata.HUID");
  // The HUID is required because the walk recognises repeated messages by it and the sort uses it
  // to break ties.
  if (m.HUID.empty()) return Fail("no Metadata.HUID text");
  m.Subject = TextOf(f, "Headers.Subject");
  m.From = TextOf(f, "Headers.From");
  m.To = TextOf(f, "Headers.To");
  m.InReplyToMessageIDHash = TextOf(f, "Metadata.InReplyToMessageIDHash");
  m.Size = IntOf(f, "Metadata.Size");
  m.DateEpoch = IntOf(f, "Metadata.DateEpoch");
  m.HasThread = BoolOf(f, "Metadata.HasThread");
  m.HasAttachment = BoolOf(f, "Metadata.HasAttachment");
  m.MessageIDHash = TextOf(f, "Metadata.MessageIDHash");
  m.ReferenceMessageIDHashes = TextsOf(f, "Metadata.ReferenceMessageIDHashes");
  return m;
}

EmailThread Leaf(ResultThreadMessage m, int depth) {
  EmailThread t;
  t.Msg = std::move(m);
  t.Depth = depth;
  return t;
}

// Moves the replies to `node` out of `messages` into its children at `depth`, keeping their
// order, then lets each child in turn take its own replies from what is left, one level deeper.
// Returns the messages that belong to none of them. Every message is taken at most once, so
// identifiers that name each other in a loop cannot recurse without end.
std::vector<ResultThreadMessage> OrganizeChildThreads(EmailThread& node,
                                                      std::vector<ResultThreadMessage> messages,
                                                      int depth) {
  const std::string& id = node.Msg.MessageIDHash;
  // Without this check the empty id would equal the empty InReplyToMessageIDHash of messages that
  // answer nothing, and they would all become children.
  if (id.empty()) return messages;  // a message without Message-ID has no replies
  std::vector<ResultThreadMessage> remainder;
  // All direct replies are attached before any recursion, so the child vector no longer grows
  // while references to its elements are in use. With root a, replies b and d to a, and c to b,
  // this pass yields children b and d and leaves c, which b then takes at depth 2.
  for (auto& m : messages) {
    if (m.InReplyToMessageIDHash == id) {
      node.ChildThreads.push_back(Leaf(std::move(m), depth));
    } else {
      remainder.push_back(std::move(m));
    }
  }
  if (node.ChildThreads.empty()) return remainder;
  node.HasChild = true;
  for (EmailThread& child : node.ChildThreads) {
    if (remainder.empty()) break;
    // Each child sees only what earlier siblings left, so if two siblings share a MessageIDHash
    // the earlier one gets the replies.
    remainder = OrganizeChildThreads(child, std::move(remainder), depth + 1);
  }
  return remainder;
}

}  // namespace

json ToJSON(const ResultThreadMessage& m) {
  return json{{"Metadata.HUID", m.HUID},
              {"Headers.Subject", m.Subject},
              {"Headers.From", m.From},
              {"Headers.To", m.To},
              {"Metadata.InReplyToMessageIDHash", m.InReplyToMessageIDHash},
              {"Metadata.Size", m.Size},
              {"Metadata.DateEpoch", m.DateEpoch},
              {"Metadata.HasThread", m.HasThread},
              {"Metadata.HasAttachment", m.HasAttachment},
              {"Metadata.MessageIDHash", m.MessageIDHash},
              {"Metadata.ReferenceMessageIDHashes", m.ReferenceMessageIDHashes}};
}

json ToJSON(const EmailThread& t) {
  // Starts as an explicit array because a default json value is null, which a node without
  // children would otherwise show.
  json children = json::array();
  for (const auto& c : t.ChildThreads) children.push_back(ToJSON(c));
  return json{{"Msg", ToJSON(t.Msg)},
              {"HasChild", t.HasChild},
              {"ChildThreads", std::move(children)},
              {"Depth", t.Depth}};
}

std::vector<EmailThread> OrganizeThreadMsgs(std::vector<ResultThreadMessage> messages) {
  std::vector<EmailThread> out;
  if (messages.empty()) return out;
  // Sorting comes first because it picks the root and, as later steps keep the order, also fixes
  // the order of siblings. HUIDs compare as text, so "10" sorts before "9".
  std::stable_sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) {
    return std::tie(a.DateEpoch, a.HUID) < std::tie(b.DateEpoch, b.HUID);
  });
  EmailThread root = Leaf(std::move(messages.front()), 0);
  // Starts at the second element, since the first has already been moved into the root.
  std::vector<ResultThreadMessage> rest(std::make_move_iterator(messages.begin() + 1),
                                        std::make_move_iterator(messages.end()));
  rest = OrganizeChildThreads(root, std::move(rest), 1);
  out.reserve(1 + rest.size());
  out.push_back(std::move(root));
  for (auto& m : rest) out.push_back(Leaf(std::move(m), 0));
  return out;
}

Result<ThreadedMessages> GetThreadedMessages(const SearchFunc& search, std::string_view owner,
                                             const std::vector<std::string>& hashes) {
  std::vector<std::string> current;
  for (const auto& h : hashes) {
    if (IsLinkHash(h)) current.push_back(h);
  }
  // Two sets because hashes and messages repeat independently: this one keeps a hash from being
  // queried twice, the next keeps a message found in several rounds from being counted twice.
  std::unordered_set<std::string> searched;
  std::unordered_set<std::string> collected;  // HUIDs
  std::vector<ResultThreadMessage> messages;

  for (int n = 1; !current.empty(); ++n) {
    SearchRequest request;
    // The owner term is part of each round's query, so a message the owner may not see contributes
    // no links either.
    request.query = owner.empty()
                        ? QueryMessageIDHash(current)
                        : Query::Conjunction({QueryMessageIDHash(current), OwnerQuery(owner)});
    request.size = kThreadSearchSize;
    request.fields = ThreadMessageFields();
    request.compute_scores = false;
    auto found = search(request);
    if (!found) return Fail(found.error());
    if (found->hits.empty()) break;

    // Done before the hits are read, so that a hit's own hash, if just searched, is not queued
    // again.
    searched.insert(current.begin(), current.end());
    std::vector<std::string> next;
    std::unordered_set<std::string> queued;
    auto follow = [&](const std::string& hash) {
      if (IsLinkHash(hash) && !searched.contains(hash) && queued.insert(hash).second) {
        next.push_back(hash);
      }
    };
    for (const Hit& hit : found->hits) {
      auto m = ToThreadMessage(hit);
      if (!m) {
        logger::Warn("[FTS] Skipping thread hit: id={}, error={}", logger::Esc{hit.id},
                     logger::Esc{m.error().message()});
        continue;
      }
      // A repeated message had its links followed when it was first collected.
      if (!collected.insert(m->HUID).second) continue;
      follow(m->InReplyToMessageIDHash);
      // The message's own hash leads to its replies; the parent and reference hashes lead back to
      // earlier messages.
      follow(m->MessageIDHash);
      for (const auto& ref : m->ReferenceMessageIDHashes) follow(ref);
      messages.push_back(std::move(*m));
    }
    current = std::move(next);
    // Tested after the search, so with a limit of 10 it first holds at n = 11, after eleven
    // searches. A walk that ends by itself on that round logs nothing, and a walk cut short still
    // returns what it collected.
    if (n > kThreadMaxDepth && !current.empty()) {
      logger::Warn("[FTS] Exceeds max search depth ({}) for thread.", kThreadMaxDepth);
      break;
    }
  }

  ThreadedMessages out;
  // Read before the next line moves the vector away.
  out.Count = messages.size();
  out.Threads = OrganizeThreadMsgs(std::move(messages));
  return out;
}

}  // namespace korvid::fts::index
