// Drives Debian's chromium through the sign-in pages and the error page of a running korvidd, as
// each kind of user and at desktop and phone width, and prints one JSON report on standard
// output. The Python suite (test_web_pages.py) starts the daemon and judges the report.
//
// usage: node signin_pages.mjs BASE_URL ARTEFACT_DIR ADMIN_PASSWORD AUDITOR_PASSWORD
import { createRequire } from 'module';
import fs from 'fs';
import path from 'path';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const axeSource = fs.readFileSync(
  path.join(path.dirname(new URL(import.meta.url).pathname), '../../../web/node_modules/axe-core/axe.min.js'),
  'utf8');

const [base, artefacts, adminPassword, auditorPassword] = process.argv.slice(2);
const origin = new URL(base).origin;
fs.mkdirSync(artefacts, { recursive: true });

const report = { pages: {}, checks: {} };

// What a page did while it loaded: console errors, failed and off-site requests, answers of 400
// and above for anything it loaded.
function watch(page) {
  const seen = { console: [], failed: [], offsite: [], bad: [], dialogs: [] };
  page.on('console', (m) => { if (m.type() === 'error') seen.console.push(m.text()); });
  page.on('pageerror', (e) => seen.console.push(String(e)));
  page.on('requestfailed', (r) => seen.failed.push(r.url() + ' ' + (r.failure()?.errorText || '')));
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.protocol !== 'data:' && u.origin !== origin) seen.offsite.push(r.url());
  });
  page.on('response', (r) => { if (r.status() >= 400) seen.bad.push(r.status() + ' ' + r.url()); });
  page.on('dialog', async (d) => { seen.dialogs.push(d.message()); await d.dismiss(); });
  return seen;
}

async function axe(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(async () =>
    await window.axe.run(document, { runOnly: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] }));
  return result.violations.map((v) => `${v.id}: ${v.nodes.length} node(s)`);
}

// Loads `url`, then records what happened, the notice shown, and a screenshot.
async function visit(page, seen, label, url) {
  for (const k of Object.keys(seen)) seen[k].length = 0;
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

async function signIn(page, username, password) {
  await page.goto(base + '/', { waitUntil: 'networkidle' });
  await page.fill('input[name=username]', username);
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForNavigation(), page.click('form button[type=submit]')]);
  return page.url();
}

async function cookie(context, name) {
  return (await context.cookies()).find((c) => c.name === name);
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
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
