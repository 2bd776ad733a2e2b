// Drives Debian's chromium through the account and preference pages of a running korvidd: an
// administrator (signed in with the initial password) changes it, creates an auditor, the
// auditor signs in in a second browser context, changes their display settings and tries to
// make themself an administrator with a crafted POST; the administrator deactivates the
// account and the auditor's open page is sent to the sign-in page, then deletes it through the
// confirmation dialog. Prints one JSON report on standard output for test_web_accounts.py.
//
// usage: node accounts_pages.mjs BASE_URL ARTEFACT_DIR INITIAL_ADMIN_PASSWORD SETTINGS_DB
import { execFileSync } from 'child_process';
import crypto from 'crypto';
import fs from 'fs';
import path from 'path';
import { launch, watch, reset, axe, signIn } from './pages.mjs';

const [base, artefacts, initialPassword, settingsDb] = process.argv.slice(2);
fs.mkdirSync(artefacts, { recursive: true });
const origin = new URL(base).origin;
const ADMIN_PASSWORD = 'Admin-password-for-accounts-1';
const AUDITOR_PASSWORD = 'Carol-password-for-accounts-1';
const report = { pages: {}, steps: {} };

function snapshot(seen) {
  return { console: [...seen.console], failed: [...seen.failed], offsite: [...seen.offsite],
           bad: [...seen.bad], dialogs: [...seen.dialogs] };
}

async function shot(page, label) {
  await page.screenshot({ path: path.join(artefacts, `${label}.png`), fullPage: true });
}

// Loads a page and records what it did, its accessibility findings and a screenshot.
async function visit(page, seen, label, url) {
  reset(seen);
  const response = await page.goto(base + url, { waitUntil: 'networkidle' });
  report.pages[label] = { status: response.status(), url: page.url(), ...snapshot(seen),
                          axe: await axe(page) };
  await shot(page, label);
}

// Submits the form holding `button` and waits for the page it leads to; returns its address
// (path and query) and the notices it shows.
async function submit(page, button) {
  await Promise.all([page.waitForNavigation(), page.click(button)]);
  await page.waitForLoadState('networkidle');
  const u = new URL(page.url());
  return { url: u.pathname + u.search,
           notices: (await page.locator('.kv-notice-text').allInnerTexts()).map((t) => t.trim()) };
}

// A POST made by the page itself with its own CSRF token, as a hand-made request would be.
async function crafted(page, url, fields) {
  return page.evaluate(async ([u, f]) => {
    const token = document.querySelector('meta[name=csrf-token]').content;
    const r = await fetch(u, { method: 'POST', body: new URLSearchParams({ ...f, csrf_token: token }) });
    const after = new URL(r.url);
    return after.pathname + after.search;
  }, [base + url, fields]);
}

function sql(statement) {
  return execFileSync('sqlite3', [settingsDb, statement]).toString().trim();
}

async function apiPing(token) {
  const r = await fetch(base + '/api/ping', { headers: { 'X-Korvid-API-Token': token } });
  return (await r.text()).trim();
}

const browser = await launch();
try {
  // ---- The administrator, with the initial password: the warning, then a new password. ----
  const adminContext = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const admin = await adminContext.newPage();
  const adminSeen = watch(admin, origin);
  await signIn(admin, base, 'admin', initialPassword);
  report.steps.warningBefore = await admin.locator('.kv-insecure').count();
  await admin.click('.kv-insecure a');
  await admin.waitForLoadState('networkidle');
  report.steps.warningLink = new URL(admin.url()).pathname;
  report.steps.passwordTabShown = await admin.locator('#pane-password').isVisible();
  await admin.fill('#password-new', ADMIN_PASSWORD);
  await admin.fill('#password-confirm', ADMIN_PASSWORD);
  report.steps.passwordChanged = await submit(admin, '#pane-password button[type=submit]');
  report.steps.warningAfter = await admin.locator('.kv-insecure').count();

  // ---- The list, a new auditor. ----
  await visit(admin, adminSeen, 'admin-accounts-1280', '/accounts');
  await admin.click('a[href$="/account/create"]');
  await admin.waitForLoadState('networkidle');
  report.pages['admin-create-1280'] = { ...snapshot(adminSeen), axe: await axe(admin) };
  await shot(admin, 'admin-create-1280');
  await admin.fill('#new-username', 'Carol');
  await admin.fill('#new-display-name', 'Carol Auditor');
  await admin.fill('#new-email', 'carol@example.com');
  await admin.check('#new-role-auditor');
  await admin.fill('#new-password', AUDITOR_PASSWORD);
  await admin.fill('#new-confirm-password', AUDITOR_PASSWORD);
  report.steps.created = await submit(admin, 'form.kv-account-form button[type=submit]');
  await shot(admin, 'admin-created-1280');

  // A token of the new account, as a script of its own would hold one; the archive keeps only
  // its digest.
  const token = crypto.randomBytes(32).toString('base64url');
  const digest = crypto.createHash('sha256').update(token).digest('hex');
  sql(`INSERT INTO api_tokens (account, token, comment, created_at) VALUES ('carol', '${digest}', 'e2e', 0)`);
  report.steps.tokenBefore = await apiPing(token);

  // ---- The auditor, in a browser of their own. ----
  const carolContext = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const carol = await carolContext.newPage();
  const carolSeen = watch(carol, origin);
  report.steps.carolSignedIn = new URL(await signIn(carol, base, 'carol', AUDITOR_PASSWORD)).pathname;
  await visit(carol, carolSeen, 'auditor-search-before', '/search');
  report.steps.dateBefore = (await carol.locator('.kv-msg-date').first().innerText()).trim();
  await visit(carol, carolSeen, 'auditor-preferences-1280', '/preferences/settings');
  report.steps.settingsTabShown = await carol.locator('#pane-settings').isVisible();
  await carol.fill('#settings-timezone-filter', 'tokyo');
  report.steps.zoneCount = (await carol.locator('[data-kv-tz-count]').innerText()).trim();
  report.steps.zonePicked = await carol.inputValue('#settings-timezone');
  await carol.selectOption('#settings-time-format', 'yyyy-mm-dd HH:MM');
  await shot(carol, 'auditor-preferences-filtered');
  report.steps.settingsSaved = await submit(carol, '#pane-settings button[type=submit]');
  await visit(carol, carolSeen, 'auditor-search-after', '/search');
  report.steps.dateAfter = (await carol.locator('.kv-msg-date').first().innerText()).trim();

  // Keyboard: the tabs switch with the arrow keys, and the address follows.
  await visit(carol, carolSeen, 'auditor-profile-1280', '/preferences/profile');
  await carol.focus('#tab-profile');
  await carol.keyboard.press('ArrowRight');
  await carol.waitForSelector('#pane-password.show');
  report.steps.keyboardTab = { focused: await carol.evaluate(() => document.activeElement.id),
                               url: new URL(carol.url()).pathname };

  // Hand-made posts that try to make the auditor an administrator.
  report.steps.escalate = [
    await crafted(carol, '/account/carol/profile', { username: 'carol', role: 'admin', display_name: 'x', email: '' }),
    await crafted(carol, '/preferences/profile', { username: 'carol', role: 'admin', display_name: 'x', email: '' }),
  ];
  await carol.goto(base + '/accounts', { waitUntil: 'networkidle' });
  report.steps.accountsAsAuditor = new URL(carol.url()).pathname + new URL(carol.url()).search;
  report.steps.roleAfterEscalate = sql("SELECT role FROM accounts WHERE username = 'carol'");
  report.steps.storedSettings = sql("SELECT timezone || '|' || time_format FROM accounts WHERE username = 'carol'");

  // ---- Phone width, for both. ----
  const phoneAdminContext = await browser.newContext({ viewport: { width: 390, height: 844 },
                                                       storageState: await adminContext.storageState() });
  const phoneAdmin = await phoneAdminContext.newPage();
  const phoneAdminSeen = watch(phoneAdmin, origin);
  await visit(phoneAdmin, phoneAdminSeen, 'admin-accounts-390', '/accounts');
  report.steps.phoneOverflow = await phoneAdmin.evaluate(
    () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  await visit(phoneAdmin, phoneAdminSeen, 'admin-account-carol-390', '/account/carol/settings');
  await phoneAdminContext.close();
  await carol.setViewportSize({ width: 390, height: 844 });
  await visit(carol, carolSeen, 'auditor-preferences-390', '/preferences/settings');
  report.steps.phoneOverflowProfile = await carol.evaluate(
    () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  await carol.setViewportSize({ width: 1280, height: 900 });
  await carol.goto(base + '/search', { waitUntil: 'networkidle' });

  // ---- The administrator deactivates the account. ----
  await visit(admin, adminSeen, 'admin-account-carol-1280', '/account/carol/settings');
  await admin.uncheck('#settings-active');
  report.steps.deactivated = await submit(admin, '#pane-settings button[type=submit]');

  // The auditor's open page: the next request goes to the sign-in page.
  await carol.reload({ waitUntil: 'networkidle' });
  const after = new URL(carol.url());
  report.steps.auditorAfter = after.pathname + after.search;
  report.steps.auditorNotice = (await carol.locator('.kv-notice-text').allInnerTexts()).map((t) => t.trim());
  report.steps.tokenAfter = await apiPing(token);
  report.steps.signInAgain = new URL(await signIn(carol, base, 'carol', AUDITOR_PASSWORD)).search;

  // ---- Deleting, through the dialog; the built-in accounts offer no delete. ----
  await visit(admin, adminSeen, 'admin-accounts-before-delete', '/accounts');
  report.steps.builtinDeletes = await admin.locator('[data-kv-delete-account="admin"], [data-kv-delete-account="auditor"]').count();
  await admin.click('[data-kv-delete-account="carol"]');
  await admin.waitForSelector('#delete-account-dialog.show');
  report.steps.dialogText = (await admin.locator('#delete-account-dialog').innerText()).replace(/\s+/g, ' ').trim();
  report.pages['admin-delete-dialog'] = { ...snapshot(adminSeen), axe: await axe(admin) };
  await shot(admin, 'admin-delete-dialog');
  await admin.click('[data-kv-delete-confirm]');
  await admin.waitForSelector('#account-carol', { state: 'detached' });
  await admin.waitForSelector('.kv-notice-text');
  report.steps.deletedNotice = (await admin.locator('.kv-notice-text').allInnerTexts()).map((t) => t.trim());
  report.steps.afterDelete = snapshot(adminSeen);
  await admin.reload({ waitUntil: 'networkidle' });
  report.steps.rowsAfterDelete = await admin.locator('[data-kv-account-row]').count();
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(report));
