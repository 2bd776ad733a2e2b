// The second factor: the code page of a pending sign-in, and turning the factor on and off
// from the profile.
#include "internal/otp/otp.h"

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/app/session_ctx.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/backends/core.h"
#include "internal/pw/pw.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using logger::Esc;

// How long the last used time step of a name is remembered. It must outlast the time for which
// Validate accepts a code, or the same code would pass again once the entry has expired.
constexpr std::chrono::seconds kUsedStepMemory{300};

// A clock set in the dependencies takes precedence, so codes can be checked against a chosen time.
std::int64_t Now(const Ctx& ctx) {
  return ctx.deps.now ? ctx.deps.now() : static_cast<std::int64_t>(std::time(nullptr));
}

// The second-factor fields of an account or an end user, whichever the name belongs to.
struct OtpRecord {
  // A default record means no factor: off, and without a key. Turning the factor off writes just
  // that.
  bool enabled = false;
  std::string secret;
  std::string url;
};

// `end_user` selects the table, and the name is looked up in that one alone. WriteOtp must be
// called with the same value, or the record would go to the other kind of user.
Result<OtpRecord> ReadOtp(Ctx& ctx, const std::string& name, bool end_user) {
  if (end_user) {
    auto p = ctx.deps.core->GetEndUserProfile(name);
    if (!p) return Fail(p.error());
    return OtpRecord{p->OtpEnabled, p->OtpSecret, p->OtpURL};
  }
  auto a = ctx.deps.core->AccountProfile(name);
  if (!a) return Fail(a.error());
  return OtpRecord{a->OtpEnabled, a->OtpSecret, a->OtpURL};
}

// Reads the profile afresh and replaces only the three second-factor fields, so the rest is
// written back as it stands in the store and not as it was when the caller read it.
Status WriteOtp(Ctx& ctx, const std::string& name, bool end_user, const OtpRecord& r) {
  if (end_user) {
    auto p = ctx.deps.core->GetEndUserProfile(name);
    if (!p) return Fail(p.error());
    p->OtpEnabled = r.enabled;
    p->OtpSecret = r.secret;
    p->OtpURL = r.url;
    return ctx.deps.core->EndUserProfileUpdate(*p);
  }
  auto a = ctx.deps.core->AccountProfile(name);
  if (!a) return Fail(a.error());
  a->OtpEnabled = r.enabled;
  a->OtpSecret = r.secret;
  a->OtpURL = r.url;
  return ctx.deps.core->AccountUpdateProfile(name, *a);
}

// Whether `code` is a current code of `secret` whose time step `name` has not used yet; the
// step is then marked as used.
Result<bool> AcceptCode(Ctx& ctx, const std::string& name, const std::string& secret,
                        std::string_view code) {
  // An error here means that the check could not be made, while an empty step means a wrong code.
  // The callers answer the two differently.
  auto step = otp::Validate(secret, strings::Trim(code), Now(ctx));
  if (!step) return Fail(step.error());
  if (!*step) return false;
  if (ctx.deps.otp_steps) {
    auto last = ctx.deps.otp_steps->Get(name);
    if (!last) return Fail(last.error());
    // Stays -1 when no step is remembered, so a first code passes. With step 100 remembered, codes
    // of steps 100 and 99 are refused and one of step 101 is accepted: a code works once, and none
    // older than it works afterwards.
    std::int64_t used = -1;
    if (*last) (void)std::from_chars((*last)->data(), (*last)->data() + (*last)->size(), used);
    if (**step <= used) return false;
    // If the step cannot be remembered the code is not accepted, since it could otherwise be used
    // again.
    if (auto s = ctx.deps.otp_steps->Set(name, std::to_string(**step), kUsedStepMemory); !s) {
      return Fail(s.error());
    }
  }
  return true;
}

// GET /auth/otp.
Status OtpLogin(Ctx& ctx) { return app::Render(ctx, "otp", {{"nav", ""}}); }

// POST /auth/otp: the code of a pending sign-in.
Status OtpLoginAuth(Ctx& ctx) {
  auto form = ctx.req.ParseForm();
  if (!form) {
    logger::Warn("Failed in parsing OTP form: {}", form.error());
    app::RedirectWithError(ctx, "/auth/otp", "INVALID_FORM_DATA");
    return Ok();
  }
  const session::Session sess = app::LocalsSession(ctx);
  // Failures are counted under two keys: the account's, against guessing from many addresses, and
  // the address's, against trying many accounts from one.
  const std::string account_key = "account:" + sess.Username;
  const std::string ip_key = "ip:" + ctx.req.client_ip();
  // Comes before the code is looked at, so while either key is blocked even a right code is turned
  // away and its time step is not used up.
  if (ctx.deps.throttle &&
      (ctx.deps.throttle->Blocked(account_key) || ctx.deps.throttle->Blocked(ip_key))) {
    app::RedirectWithError(ctx, "/auth/otp", "TOO_MANY_ATTEMPTS");
    return Ok();
  }
  auto record = ReadOtp(ctx, sess.Username, sess.IsEndUser);
  if (!record) {
    logger::Error("Failed in getting user profile: {}", record.error());
    app::RedirectWithError(ctx, "/auth/otp", "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  auto ok = AcceptCode(ctx, sess.Username, record->secret, (*form)->Get("code").value_or(""));
  // A failed check is no wrong guess: it is logged and does not count towards the throttle.
  if (!ok) {
    logger::Error("Failed in checking otp code: username={}, error={}", Esc{sess.Username},
                  ok.error());
    app::RedirectWithError(ctx, "/auth/otp", "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  if (!*ok) {
    if (ctx.deps.throttle) {
      ctx.deps.throttle->Failed(account_key);
      ctx.deps.throttle->Failed(ip_key);
    }
    app::RedirectWithError(ctx, "/auth/otp", "INVALID_OTP_CODE");
    return Ok();
  }
  // Only the account's failures are forgotten. Those of the address stay, so signing in to one
  // account does not clear the count for guesses at others.
  if (ctx.deps.throttle) ctx.deps.throttle->Forget(account_key);

  // Copied before the session is regenerated, so that the pending sign-in's data can be put into
  // the new one.
  session::Session signed_in = ctx.loaded->record;
  signed_in.IsLogged = true;
  // The session gets a new id when its rights grow, so an id known from before the code was
  // entered is of no use afterwards. The signed-in record is saved only if that succeeded.
  Status saved = app::RegenerateSession(ctx);
  if (saved) saved = app::SetSession(ctx, signed_in);
  if (!saved) {
    logger::Error("Failed in saving session: uri={}, username={}, error={}", Esc{ctx.req.target()},
                  Esc{sess.Username}, saved.error());
    app::RedirectWithError(ctx, "/auth/otp", "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  app::Redirect(ctx, app::HomeOf(signed_in));
  return Ok();
}

// The account named by the path, when the caller may manage its second factor (its owner or
// an administrator); otherwise answers PERMISSION_DENIED.
std::optional<std::string> TargetOf(Ctx& ctx, const session::Session& caller) {
  const std::string name = strings::Lower(http::UrlDecode(ctx.req.Param("username"), false));
  if (!caller.IsAdmin && name != caller.Username) {
    app::JSONError(ctx, "PERMISSION_DENIED");
    return std::nullopt;
  }
  return name;
}

// POST /otp/qrcode/:username: the key being set up, as a QR code and as text. Once the factor
// is on, its key is never shown again.
Status OtpQRCode(Ctx& ctx) {
  const session::Session caller = app::LocalsSession(ctx);
  auto name = TargetOf(ctx, caller);
  if (!name) return Ok();
  auto record = ReadOtp(ctx, *name, caller.IsEndUser);
  if (!record) {
    if (caller.IsEndUser) {
      logger::Error("Failed in getting end user profile: {}", record.error());
    } else {
      logger::Error("Failed in getting user profile: {}", record.error());
    }
    app::JSONError(ctx, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  // Checked before a key is read or made, so a factor in use is neither shown nor replaced here.
  if (record->enabled) {
    app::JSONError(ctx, "OTP_ALREADY_ENABLED");
    return Ok();
  }
  const settings::Settings& s = *ctx.settings;
  // Matters only when a key is generated; a key already stored keeps the issuer in its URL.
  const std::string issuer = !s.brand_short_name.empty()  ? s.brand_short_name
                             : !s.brand_full_name.empty() ? s.brand_full_name
                                                          : "Korvid";
  // A stored URL is used again, so opening the page twice shows the same key and an app that has
  // scanned it stays valid. A new key is stored at once but with the factor still off;
  // OtpAuthInProfilePage turns it on after a code has proved that the app has it.
  Result<otp::Key> key =
      record->url.empty() ? otp::Generate(issuer, *name) : otp::FromURL(record->url);
  if (key && record->url.empty()) {
    record->secret = key->secret;
    record->url = key->url;
    if (auto st = WriteOtp(ctx, *name, caller.IsEndUser, *record); !st) {
      if (caller.IsEndUser) {
        logger::Error("Failed in updating end user profile: {}", st.error());
      } else {
        logger::Error("Failed in updating user profile: {}", st.error());
      }
      app::JSONError(ctx, "INTERNAL_SERVER_ERROR");
      return Ok();
    }
  }
  // A failure to get the key is passed on as the image's failure, so the check below covers both
  // and key->secret may be read after it.
  Result<std::string> png = key ? otp::QRCodePNG(key->url, 250) : Fail(key.error());
  if (!png) {
    logger::Error("Failed in generating totp image: username={}, err={}", Esc{*name}, png.error());
    app::JSONError(ctx, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  // Padded with "=" to a multiple of four: 10 bytes encode to 14 characters without padding and
  // get two.
  std::string b64 = pw::Base64Encode(*png);
  while (b64.size() % 4 != 0) b64 += '=';
  app::JSONSuccessMap(ctx, {{"base64_image", b64}, {"secret", key->secret}});
  return Ok();
}

// POST /otp/auth/:username: turns the factor on (with a code of the new key) or off (with a
// current code; an administrator turning off someone else's needs none).
Status OtpAuthInProfilePage(Ctx& ctx) {
  const session::Session caller = app::LocalsSession(ctx);
  auto name = TargetOf(ctx, caller);
  if (!name) return Ok();
  auto form = ctx.req.ParseForm();
  if (!form) {
    app::JSONError(ctx, "INVALID_FORM_DATA");
    return Ok();
  }
  const std::string enable = strings::Lower((*form)->Get("enable").value_or(""));
  const bool enabling = enable == "true" || enable == "on" || enable == "1";
  const std::string code = (*form)->Get("password").value_or("");
  auto record = ReadOtp(ctx, *name, caller.IsEndUser);
  if (!record) return Fail(record.error());

  // False only when an administrator turns off the factor of another name. Turning it on needs a
  // code for everyone, administrators included, as does turning off one's own.
  const bool needs_code = enabling || !(caller.IsAdmin && *name != caller.Username);
  if (needs_code) {
    // No key has been set up through OtpQRCode, so no code can be right; this also answers a
    // request to turn off a factor that was never set up.
    if (record->secret.empty()) {
      app::JSONError(ctx, "INVALID_OTP_CODE");
      return Ok();
    }
    auto ok = AcceptCode(ctx, *name, record->secret, code);
    if (!ok) return Fail(ok.error());
    if (!*ok) {
      app::JSONError(ctx, "INVALID_OTP_CODE");
      return Ok();
    }
  }
  // Turning it off clears the key and its URL along with the flag, so the next setup generates a
  // new key and the old app entry stops working.
  if (enabling) {
    record->enabled = true;
  } else {
    *record = OtpRecord{};
  }
  if (auto st = WriteOtp(ctx, *name, caller.IsEndUser, *record); !st) {
    logger::Error("Failed in updating user profile: {}", st.error());
    app::JSONError(ctx, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  if (enabling) {
    logger::Info("Enabled OTP for user {}", Esc{*name});
  } else {
    logger::Info("Disabled OTP for user {}", Esc{*name});
  }
  ctx.res.SendJSON(R"({"_msg":"","_success":true})");
  return Ok();
}

}  // namespace

// The handlers are local to this file and are reached only through the names entered here.
void RegisterOtp(app::HandlerMap& handlers) {
  handlers["OtpLogin"] = OtpLogin;
  handlers["OtpLoginAuth"] = OtpLoginAuth;
  handlers["OtpQRCode"] = OtpQRCode;
  handlers["OtpAuthInProfilePage"] = OtpAuthInProfilePage;
}

}  // namespace korvid::web::handlers
