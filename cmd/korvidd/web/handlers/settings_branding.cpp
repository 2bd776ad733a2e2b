// The branding section: product names, the web site link and the logo and favicon images,
// kept in the brand directory and served under /brand. Images are taken by what their bytes
// are, not only by their names, and every check passes before anything is written; each file is
// replaced atomically, so a page never meets half an image.
#include <filesystem>
#include <string>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/handlers/settings_form.h"
#include "corekit/files.h"
#include "corekit/logger/logger.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;

constexpr std::string_view kSection = "/settings/ssr/branding";
constexpr std::size_t kMaxLogoBytes = 5 * 1024 * 1024;
constexpr std::size_t kMaxFaviconBytes = 10 * 1024;

// The extension of a file name, lower-cased, with its dot; empty without one.
std::string Extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return strings::Lower(name.substr(dot));
}

bool IsPNG(std::string_view data) { return data.starts_with("\x89PNG\r\n\x1a\n"); }
bool IsJPEG(std::string_view data) { return data.starts_with("\xff\xd8\xff"); }
// An icon directory (type 1) with at least one image.
bool IsICO(std::string_view data) {
  return data.size() >= 6 && data.substr(0, 4) == std::string_view("\0\0\1\0", 4) &&
         (data[4] != 0 || data[5] != 0);
}

// A web site address for the brand link: http or https, and nothing a link could be tricked
// with (spaces, control characters).
bool IsWebsite(std::string_view url) {
  const std::string lower = strings::Lower(url);
  std::string_view rest;
  if (lower.starts_with("https://")) {
    rest = url.substr(8);
  } else if (lower.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/') return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// A file the form carried; none when the field is absent or no file was chosen.
const http::UploadedFile* SentFile(const http::Form& form, std::string_view field) {
  const http::UploadedFile* f = form.File(field);
  if (f == nullptr || (f->filename.empty() && f->data.empty())) return nullptr;
  return f;
}

// GET /settings/ssr/branding.
Status SettingsSSRBranding(Ctx& ctx) {
  return app::Render(ctx, "settings/ssr_branding", {{"msg", SectionMessage(ctx)}});
}

// POST /settings/ssr/branding (multipart): names and link as given (empty clears them), and the
// images that were chosen.
Status SettingsSSRBrandingUpdate(Ctx& ctx) {
  auto parsed = ctx.req.ParseForm();
  if (!parsed) {
    app::RedirectSection(ctx, kSection, "INVALID_FORM_DATA");
    return Ok();
  }
  const http::Form& form = **parsed;
  const std::string short_name = form.Get("brand_short_name").value_or("");
  const std::string full_name = form.Get("brand_full_name").value_or("");
  const std::string website = form.Get("brand_website").value_or("");
  if (!website.empty() && !IsWebsite(website)) {
    app::RedirectSection(ctx, kSection, "INVALID_HTTP_URL_PREFIX");
    return Ok();
  }

  const http::UploadedFile* logo = SentFile(form, "brand_logo_image");
  std::string logo_ext;
  if (logo != nullptr) {
    logo_ext = Extension(logo->filename);
    const bool png = logo_ext == ".png" && IsPNG(logo->data);
    const bool jpeg = (logo_ext == ".jpg" || logo_ext == ".jpeg") && IsJPEG(logo->data);
    if (logo_ext != ".png" && logo_ext != ".jpg" && logo_ext != ".jpeg") {
      app::RedirectSection(ctx, kSection, "INVALID_LOGO_FILE_FORMAT");
      return Ok();
    }
    if (logo->data.size() > kMaxLogoBytes) {
      app::RedirectSection(ctx, kSection, "EXCEEDED_LOGO_MAX_FILE_SIZE");
      return Ok();
    }
    if (!png && !jpeg) {
      app::RedirectSection(ctx, kSection, "INVALID_LOGO_FILE_FORMAT");
      return Ok();
    }
  }
  const http::UploadedFile* favicon = SentFile(form, "brand_favicon_image");
  if (favicon != nullptr) {
    if (Extension(favicon->filename) != ".ico") {
      app::RedirectSection(ctx, kSection, "INVALID_FAVICON_FILE_FORMAT");
      return Ok();
    }
    if (favicon->data.size() > kMaxFaviconBytes) {
      app::RedirectSection(ctx, kSection, "EXCEEDED_FAVICON_MAX_FILE_SIZE");
      return Ok();
    }
    if (!IsICO(favicon->data)) {
      app::RedirectSection(ctx, kSection, "INVALID_FAVICON_FILE_FORMAT");
      return Ok();
    }
  }

  // The settings keep the path below the web root: the brand directory's own name and the file.
  const std::string brand_dir = ctx.deps.brand_dir;
  const std::string web_dir = std::filesystem::path(brand_dir).filename().string();
  std::string logo_path, favicon_path;
  if (logo != nullptr) {
    const std::string name = "logo" + logo_ext;
    if (auto st = WriteFileAtomic(brand_dir + "/" + name, logo->data, 0644); !st) {
      logger::Error("Failed in saving logo image: {}, {}", name, st.error());
      app::RedirectSection(ctx, kSection, "INTERNAL_SERVER_ERROR");
      return Ok();
    }
    logo_path = web_dir + "/" + name;
  }
  if (favicon != nullptr) {
    if (auto st = WriteFileAtomic(brand_dir + "/favicon.ico", favicon->data, 0644); !st) {
      logger::Error("Failed in saving favicon file: {}, {}", "favicon.ico", st.error());
      app::RedirectSection(ctx, kSection, "INTERNAL_SERVER_ERROR");
      return Ok();
    }
    favicon_path = web_dir + "/favicon.ico";
  }
  auto st = ctx.deps.settings->Update([&](settings::Settings& s) -> Status {
    s.brand_short_name = short_name;
    s.brand_full_name = full_name;
    s.brand_website = website;
    if (!logo_path.empty()) s.brand_logo_image = logo_path;
    if (!favicon_path.empty()) s.brand_favicon_image = favicon_path;
    return Ok();
  });
  if (!st) {
    logger::Error("Failed in updating branding: {}", st.error());
    app::RedirectSection(ctx, kSection, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  app::RedirectSection(ctx, kSection, "UPDATED");
  return Ok();
}

}  // namespace

void RegisterSettingsBranding(app::HandlerMap& handlers) {
  handlers["SettingsSSRBranding"] = SettingsSSRBranding;
  handlers["SettingsSSRBrandingUpdate"] = SettingsSSRBrandingUpdate;
}

}  // namespace korvid::web::handlers
