// The storage section of the settings page: where new messages and attachments are stored,
// the local disk or an S3-compatible object store. A switch takes effect for the next blob
// written; blobs stored before it stay where they are and stay readable. The S3 secret key is
// never sent back to the browser: its field comes up empty, and an empty field keeps it.
#include <functional>
#include <string>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using engine::Value;

constexpr std::string_view kSection = "/settings/ssr/storage";

std::string QueryMessage(const Ctx& ctx) { return ctx.req.Query("msg").value_or(""); }

// What the forms show of the stored S3 settings: everything but the secret key.
Value S3Values(const settings::Settings& s) {
  return Value::MakeMap({{"endpoint", s.s3_endpoint},
                         {"region", s.s3_region},
                         {"access_key", s.s3_access_key},
                         {"bucket", s.s3_bucket},
                         {"has_secret_key", !s.s3_secret_key.empty()}});
}

Status RenderStorage(Ctx& ctx, std::string_view name) {
  auto s = ctx.deps.settings->Get();
  if (!s) {
    logger::Error("failed in getting global settings: {}", s.error());
    return app::SSRError(ctx, "INTERNAL_SERVER_ERROR");
  }
  return app::Render(ctx, name,
                     {{"storage_type", s->storage_type},
                      {"s3", S3Values(*s)},
                      {"msg", QueryMessage(ctx)},
                      {"nav", "settings"}});
}

// GET /settings/ssr/storage.
Status SettingsSSRStorage(Ctx& ctx) { return RenderStorage(ctx, "settings/ssr_storage"); }

// GET /settings/ssr/storage/s3: the S3 fields alone, for the form's storage choice.
Status SettingsSSRStorageS3(Ctx& ctx) { return RenderStorage(ctx, "settings/ssr_storage_s3"); }

// The S3 fields of the form over `s`, checked in the order the messages name them. An empty
// secret key keeps the stored one.
Status ReadS3Form(const http::Form& form, settings::Settings& s) {
  auto field = [&](std::string_view name) {
    return std::string(strings::Trim(form.Get(name).value_or("")));
  };
  std::string endpoint = field("s3_endpoint");
  std::string region = field("s3_region");
  std::string access_key = field("s3_access_key");
  std::string secret_key = field("s3_secret_key");
  std::string bucket = field("s3_bucket");
  if (secret_key.empty()) secret_key = s.s3_secret_key;
  if (endpoint.empty() || region.empty() || access_key.empty() || secret_key.empty() ||
      bucket.empty()) {
    return Fail("INVALID_S3_SETTING");
  }
  const std::string lower = strings::Lower(endpoint);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return Fail("INVALID_HTTP_URL_PREFIX");
  }
  s.storage_type = "s3";
  s.s3_endpoint = std::move(endpoint);
  s.s3_region = std::move(region);
  s.s3_access_key = std::move(access_key);
  s.s3_secret_key = std::move(secret_key);
  s.s3_bucket = std::move(bucket);
  return Ok();
}

// A change that writes the storage fields of `from` into the stored record.
std::function<Status(settings::Settings&)> StorageFieldsOf(const settings::Settings& from) {
  return [from](settings::Settings& s) -> Status {
    s.storage_type = from.storage_type;
    s.s3_endpoint = from.s3_endpoint;
    s.s3_region = from.s3_region;
    s.s3_access_key = from.s3_access_key;
    s.s3_secret_key = from.s3_secret_key;
    s.s3_bucket = from.s3_bucket;
    return Ok();
  };
}

// POST /settings/ssr/storage. A switch to S3 is refused unless the store takes and hands back
// an object with the new settings, so that new mail never goes where it cannot be kept. The
// settings are stored before the switch, so that the next start opens what is in use.
Status SettingsSSRStorageUpdate(Ctx& ctx) {
  auto answer = [&](std::string_view code) {
    app::RedirectSection(ctx, kSection, code);
    return Ok();
  };
  auto form = ctx.req.ParseForm();
  if (!form) return answer("INVALID_FORM_DATA");
  const std::string type = (*form)->Get("storage_type").value_or("");
  if (type != "local" && type != "s3") return answer("INVALID_STORAGE_TYPE");
  auto current = ctx.deps.settings->Get();
  if (!current) {
    logger::Error("failed in getting global settings: {}", current.error());
    return answer("INTERNAL_SERVER_ERROR");
  }
  if (ctx.deps.storage == nullptr) {
    logger::Error("[Web] storage cannot be switched in this process");
    return answer("INTERNAL_SERVER_ERROR");
  }
  settings::Settings updated = *current;
  if (type == "local") {
    updated.storage_type = "local";
  } else {
    if (auto s = ReadS3Form(**form, updated); !s) return answer(s.error().message());
    if (auto s = ctx.deps.storage->CheckS3(updated); !s) {
      const std::string& code = s.error().message();
      if (code == "INVALID_S3_SETTING" || code == "STORAGE_UNREACHABLE") return answer(code);
      logger::Error("[Web] failed in checking S3 storage: {}", code);
      return answer("INTERNAL_SERVER_ERROR");
    }
  }
  // Only the storage fields are written, so that a section saved meanwhile keeps its change.
  if (auto s = ctx.deps.settings->Update(StorageFieldsOf(updated)); !s) {
    logger::Error("failed in updating global settings: {}", s.error());
    return answer("INTERNAL_SERVER_ERROR");
  }
  if (type == "local") {
    ctx.deps.storage->UseLocal();
    return answer("UPDATED");
  }
  if (auto s = ctx.deps.storage->UseS3(updated); !s) {
    // Nothing changed in the running process: the stored settings say so again.
    logger::Error("[Web] failed in switching storage to S3: {}", s.error());
    if (auto back = ctx.deps.settings->Update(StorageFieldsOf(*current)); !back) {
      logger::Error("failed in updating global settings: {}", back.error());
    }
    return answer("INTERNAL_SERVER_ERROR");
  }
  return answer("UPDATED");
}

}  // namespace

void RegisterSettingsStorage(app::HandlerMap& handlers) {
  handlers["SettingsSSRStorage"] = SettingsSSRStorage;
  handlers["SettingsSSRStorageS3"] = SettingsSSRStorageS3;
  handlers["SettingsSSRStorageUpdate"] = SettingsSSRStorageUpdate;
}

}  // namespace korvid::web::handlers
