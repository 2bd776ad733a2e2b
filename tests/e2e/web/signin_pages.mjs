// Drives Debian's chromium through the sign-in pages and the error page of a running korvidd, as
// each kind of user and at desktop and phone width, and prints one JSON report on standard
// output. The Python suite (test_web_pages.py) starts the daemon and judges the report.
//
// usage: node signin_pages.mjs BASE_URL ARTEFACT_DIR ADMIN_PASSWORD AUDITOR_PASSWORD
import fs from 'fs';
import path from 'path';
import { axe, launch, reset, signIn as signInAt, watch as watchPage } from './pages.mjs';

const [base, artefacts, adminPassword, auditorPassword] = process.argv.slice(2);
const origin = new URL(base).origin;
fs.mkdirSync(artefacts, { recursive: true });

const report = { pages: {}, checks: {} };

const watch = (page) => watchPage(page, origin);

// Loads `url`, then records what happened, the notice shown, and a screenshot.
async function visit(page, seen, label, url) {
  reset(seen);
  const response = await page.goto(base + url, { waitUntil: 'networkidle' });
  const notice = await page.locator('.kv-notice-text').allInnerTexts();
  const entry = {
    url: page.url(), status: response.status(), notice,
    console: [...seen.console], failed: [...seen.failed], offsite: [...seen.offsite],
    bad: [...seen.bad], dialogs: [...seen.dialogs], axe: await axe(page),
    nav: (await page.locator('nav a').allTextContents()).map((t) => t.trim()),
  };
  await page.screenshot({ path: path.join(artefacts, `${label}.png`), fullPage: true });
  report.pages[label] = entry;
  return entry;
}

const signIn = (page, username, password) => signInAt(page, base, username, password);

async function cookie(context, name) {
  return (await context.cookies()).find((c) => c.name === name);
}

const browser = await launch();
try {
  for (const width of [1280, 390]) {
    const context = await browser.newContext({ viewport: { width, height: 860 } });
    const page = await context.newPage();
    const seen = watch(page);
    const w = String(width);

    await visit(page, seen, `login-${w}`, '/?msg=INVALID_CREDENTIALS');
    await visit(page, seen, `login-logged-out-${w}`, '/?msg=LOGGED_OUT');
    await visit(page, seen, `login-hostile-msg-${w}`, '/?msg=' + encodeURIComponent('<img src=x onerror=alert(1)>'));

    // A form whose CSRF token no longer matches: back to the page with the code, nothing done.
    await page.goto(base + '/', { waitUntil: 'networkidle' });
    await context.clearCookies({ name: 'csrf_token' });
    await page.fill('input[name=username]', 'admin');
    await page.fill('input[name=password]', adminPassword);
    await Promise.all([page.waitForNavigation(), page.click('form button[type=submit]')]);
    report.checks[`csrf-${w}`] = {
      url: page.url(),
      notice: await page.locator('.kv-notice-text').allInnerTexts(),
      session: (await cookie(context, 'session_id')) || null,
    };

    // A wrong password.
    const wrong = await signIn(page, 'admin', 'not-the-password');
    report.checks[`wrong-${w}`] = { url: wrong, notice: await page.locator('.kv-notice-text').allInnerTexts() };

    // A session id planted before the login is not the one the login hands out.
    const planted = '6f1c2b7e-0a4d-4c3e-9b8a-1d2e3f405162';
    await context.addCookies([{ name: 'session_id', value: planted, url: base }]);
    const landed = await signIn(page, 'admin', adminPassword);
    const first = await cookie(context, 'session_id');
    await visit(page, seen, `admin-500-${w}`, '/500');
    await page.goto(base + '/logout', { waitUntil: 'networkidle' });
    report.checks[`logout-${w}`] = {
      url: page.url(), notice: await page.locator('.kv-notice-text').allInnerTexts(),
      session: (await cookie(context, 'session_id')) || null,
    };
    await signIn(page, 'admin', adminPassword);
    const second = await cookie(context, 'session_id');
    report.checks[`login-${w}`] = {
      landed, planted, first, second, csrf: (await cookie(context, 'csrf_token')) || null };

    await page.goto(base + '/logout');
    const auditorLanded = await signIn(page, 'auditor', auditorPassword);
    report.checks[`auditor-${w}`] = { landed: auditorLanded };
    await visit(page, seen, `auditor-500-${w}`, '/500');
    await context.close();
  }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(report));
