// korvidctl parse: runs message files through the archive's parser and prints, per file, one
// JSON object on one line with what the archive would derive from it. A file that cannot be
// read or parsed gives an object with its error, and the command goes on with the next file.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/korvidctl/commands.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/files.h"
#include "internal/parser/parser.h"

namespace korvid::ctl {
namespace {

using nlohmann::json;

json Describe(const parser::EmailMetadata& m) {
  json attachments = json::array();
  for (const auto& a : m.Attachments) {
    attachments.push_back({{"auid", a.AUID.String()},
                           {"file_name", a.FileName},
                           {"content_type", a.ContentType},
                           {"size", a.Size}});
  }
  json warnings = json::array();
  for (const auto& e : m.Envelope.errors()) warnings.push_back(e.String());
  for (const auto& n : m.Notes) warnings.push_back(n);
  return {{"huid", m.HUID.String()},
          {"message_id", m.MessageID},
          {"subject", m.Subject},
          {"from", m.FromEmail},
          {"participants", m.Participants},
          {"envelope_tos", m.EnvelopeTos},
          {"has_thread", m.HasThread},
          {"is_bulk", m.IsBulk},
          {"num_attachments", m.NumAttachments},
          {"attachments", std::move(attachments)},
          {"warnings", std::move(warnings)}};
}

}  // namespace

int RunParse(std::span<char* const> args) {
  parser::ParseOptions options;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--owner") {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "korvidctl parse: --owner needs an address\n");
        return 2;
      }
      options.Owner = args[++i];
      if (!emailutils::IsEmail(options.Owner)) {
        std::fprintf(stderr, "korvidctl parse: invalid owner address: %s\n", options.Owner.c_str());
        return 2;
      }
      options.SetOwnerHeader = true;
    } else if (arg == "--delete-owner-header") {
      options.DeleteOwnerHeader = true;
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr, "korvidctl parse: unknown option %s\n", args[i]);
      return 2;
    } else {
      files.emplace_back(arg);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: korvidctl parse FILE... [--owner ADDR] [--delete-owner-header]\n");
    return 2;
  }

  int status = 0;
  for (const auto& file : files) {
    json out;
    out["file"] = file;
    auto raw = ReadFile(file);
    if (!raw) {
      out["error"] = raw.error().message();
      status = 1;
    } else if (auto meta = parser::ParseFullMsg(*raw, options); !meta) {
      out["error"] = meta.error().message();
      status = 1;
    } else {
      out.update(Describe(*meta));
    }
    // Texts from mail may hold invalid UTF-8; print them with replacement characters.
    std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  }
  std::cout.flush();
  return status;
}

}  // namespace korvid::ctl
