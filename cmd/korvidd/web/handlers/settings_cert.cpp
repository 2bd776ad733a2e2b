// The TLS certificate section: what the certificate manager serves, the domain of an automatic
// certificate (used from the next start), and the upload of a fixed certificate with its key,
// which the manager serves from the next HTTPS or STARTTLS handshake. The key is handed to the
// manager and goes nowhere else: not into a page, a log line or an event.
#include <chrono>
#include <string>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/handlers/settings_form.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "corekit/sslcert/sslcert.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using engine::Value;
using Clock = std::chrono::system_clock;

constexpr std::string_view kSection = "/settings/ssr/ssl_cert";
// An automatic certificate is renewed this long before it ends.
constexpr auto kRenewBefore = std::chrono::hours(24 * 30);
// Far more than any chain or key needs; a larger field is no certificate.
constexpr std::size_t kMaxPEMBytes = 256 * 1024;

std::int64_t Unix(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The section as SettingsSSRSSLCert renders it, with `msg`.
Status RenderCert(Ctx& ctx, std::string_view msg) {
  auto s = ctx.deps.settings->Get();
  if (!s) {
    logger::Error("failed in getting global settings: {}", s.error());
    app::RedirectWithError(ctx, "/settings", "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  const sslcert::Manager* certs = ctx.deps.certs;
  bool fixed = false, autocert = false;
  Value::List list;
  if (certs != nullptr && certs->HasFixedCert()) {
    auto info = certs->Certificate("");
    if (info && info->has_value()) {
      const sslcert::CertInfo& c = **info;
      list.push_back(Value::MakeMap({{"Domain", strings::Join(c.dns_names, ", ")},
                                     {"Subject", c.subject},
                                     {"Issuer", c.issuer},
                                     {"NotBefore", Unix(c.not_before)},
                                     {"NotAfter", Unix(c.not_after)}}));
    }
    fixed = true;
  } else if (!s->cert_domain.empty()) {
    Value::Map entry{{"Domain", s->cert_domain}};
    if (certs != nullptr) {
      auto info = certs->Certificate(s->cert_domain);
      if (info && info->has_value()) {
        const sslcert::CertInfo& c = **info;
        entry["Issuer"] = c.issuer;
        entry["NotBefore"] = Unix(c.not_before);
        entry["NotAfter"] = Unix(c.not_after);
        entry["RenewAt"] = Unix(c.not_after - kRenewBefore);
      }
    }
    list.push_back(Value(std::move(entry)));
    autocert = true;
  }
  return app::Render(ctx, "settings/ssr_ssl_cert",
                     {{"certs", Value(std::move(list))},
                      {"useFixedCert", fixed},
                      {"useAutoCert", autocert},
                      {"cert_domain", s->cert_domain},
                      {"can_upload", certs != nullptr && !certs->SSLCertFile().empty()},
                      {"over_https", ctx.req.tls()},
                      {"msg", std::string(msg)}});
}

// GET /settings/ssr/ssl_cert.
Status SettingsSSRSSLCert(Ctx& ctx) { return RenderCert(ctx, SectionMessage(ctx)); }

// POST /settings/ssr/ssl_cert: the domain of an automatic certificate.
Status SettingsSSRSSLCertCreate(Ctx& ctx) {
  const std::string domain = strings::Lower(FormText(ctx, "domain"));
  if (!emailutils::IsDomain(domain)) {
    app::RedirectSection(ctx, kSection, "INVALID_CERT_DOMAIN");
    return Ok();
  }
  auto st = ctx.deps.settings->Update([&domain](settings::Settings& s) -> Status {
    s.cert_domain = domain;
    return Ok();
  });
  if (!st) {
    logger::Error("failed in updating global settings: {}", st.error());
    app::RedirectWithError(ctx, "/settings", "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  app::RedirectSection(ctx, kSection, "CREATED");
  return Ok();
}

// DELETE /settings/ssr/ssl_cert/:domain: no automatic certificate from the next start.
Status SettingsSSRSSLCertDelete(Ctx& ctx) {
  const std::string domain = strings::Lower(http::UrlDecode(ctx.req.Param("domain"), false));
  if (!emailutils::IsDomain(domain)) {
    ctx.res.SetStatus(200);
    ctx.res.Send("", "text/html; charset=utf-8");
    return Ok();
  }
  auto st = ctx.deps.settings->Update([](settings::Settings& s) -> Status {
    s.cert_domain.clear();
    return Ok();
  });
  if (!st) {
    logger::Error("failed in updating global settings: {}", st.error());
    app::RedirectWithError(ctx, "/settings", "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  return RenderCert(ctx, "DELETED");
}

// A PEM text from the file field `file` or, when no file was chosen, the text field `text`.
std::string PEMField(const http::Form& form, std::string_view file, std::string_view text) {
  if (const http::UploadedFile* f = form.File(file); f != nullptr && !f->data.empty()) {
    return f->data;
  }
  return form.Get(text).value_or("");
}

// POST /settings/ssr/ssl_cert/upload: a certificate chain and its private key in PEM.
Status SettingsSSRSSLCertUpload(Ctx& ctx) {
  sslcert::Manager* certs = ctx.deps.certs;
  if (certs == nullptr || certs->SSLCertFile().empty()) {
    app::RedirectSection(ctx, kSection, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  auto form = ctx.req.ParseForm();
  if (!form) {
    app::RedirectSection(ctx, kSection, "INVALID_FORM_DATA");
    return Ok();
  }
  const std::string cert = PEMField(**form, "ssl_cert_file", "ssl_cert");
  const std::string key = PEMField(**form, "ssl_key_file", "ssl_key");
  if (cert.empty() || cert.size() > kMaxPEMBytes) {
    app::RedirectSection(ctx, kSection, sslcert::kInvalidCertificate);
    return Ok();
  }
  if (key.empty() || key.size() > kMaxPEMBytes) {
    app::RedirectSection(ctx, kSection, sslcert::kInvalidPrivateKey);
    return Ok();
  }
  if (auto st = certs->InstallFixed(cert, key); !st) {
    const std::string& code = st.error().message();
    if (code == sslcert::kInvalidCertificate || code == sslcert::kInvalidPrivateKey ||
        code == sslcert::kCertKeyMismatch || code == sslcert::kCertExpired) {
      app::RedirectSection(ctx, kSection, code);
      return Ok();
    }
    logger::Error("failed in installing certificate: {}", st.error());
    app::RedirectSection(ctx, kSection, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  app::RedirectSection(ctx, kSection, "UPDATED");
  return Ok();
}

}  // namespace

void RegisterSettingsCert(app::HandlerMap& handlers) {
  handlers["SettingsSSRSSLCert"] = SettingsSSRSSLCert;
  handlers["SettingsSSRSSLCertCreate"] = SettingsSSRSSLCertCreate;
  handlers["SettingsSSRSSLCertDelete"] = SettingsSSRSSLCertDelete;
  handlers["SettingsSSRSSLCertUpload"] = SettingsSSRSSLCertUpload;
}

}  // namespace korvid::web::handlers
