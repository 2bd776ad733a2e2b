// An administrator works the storage, full-text index and end-user sign-in sections of the
// settings page of a running korvidd in Debian's chromium. Each run does one action and prints
// one JSON report on standard output for test_settings_storage.py.
//
// usage: node settings_flow.mjs BASE_URL ARTEFACT_DIR ADMIN_PASSWORD ACTION JSON_ARGS
//   storage   {"type": "s3", "endpoint", "region", "bucket", "access_key", "secret_key"}
//             or {"type": "local"}: saves the storage choice, confirming in the page's dialog
//   language  {"code"}: changes the indexing language and follows the re-indexing figures
//             until they stop
//   look      {}: each section at 1280 and 390 px with the accessibility check, and the sign-in
//             method's fields swapped by the method list
//
// Sections are opened as the settings page opens them, each in its tab's pane.
import fs from 'fs';
import path from 'path';
import { axe, launch, reset, signIn, watch } from './pages.mjs';

const [base, artefacts, password, action, argsText] = process.argv.slice(2);
const args = JSON.parse(argsText || '{}');
fs.mkdirSync(artefacts, { recursive: true });
const report = { action };

// Opens the settings page on the tab of the section at /settings/ssr/<key>, whose root element
// has id `id`.
async function openSection(page, key, id) {
  await page.goto(`${base}/settings?nav=${key}`, { waitUntil: 'networkidle' });
  await page.waitForSelector(`#pane-${key} #${id}`);
  await page.waitForLoadState('networkidle');
}

// The notices the section shows after its form was answered.
async function notices(page, id) {
  const loc = page.locator(`#${id} .kv-notice-text`);
  await loc.first().waitFor({ timeout: 60000 });
  return (await loc.allInnerTexts()).map((t) => t.trim());
}

// Clicks the form's Save and confirms in the dialog the page asks in; returns what it asked.
async function saveAccepting(page, id) {
  await page.click(`#${id} button[type=submit]`);
  const dialog = page.locator('#kv-confirm');
  await dialog.waitFor({ state: 'visible' });
  const asked = [(await page.locator('#kv-confirm-text').innerText()).trim()];
  await page.click('#kv-confirm [data-kv-confirm-yes]');
  await dialog.waitFor({ state: 'hidden' });
  return asked;
}

const browser = await launch();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const seen = watch(page, new URL(base).origin);
  await signIn(page, base, 'admin', password);
  reset(seen);

  if (action === 'storage') {
    await openSection(page, 'storage', 'settings-storage');
    await page.selectOption('#storage-type', args.type);
    if (args.type === 's3') {
      await page.waitForSelector('#s3-endpoint');
      report.secretHint = (await page.locator('#s3-secret-key-help').innerText()).trim();
      await page.fill('#s3-endpoint', args.endpoint);
      await page.fill('#s3-region', args.region);
      await page.fill('#s3-bucket', args.bucket);
      await page.fill('#s3-access-key', args.access_key);
      await page.fill('#s3-secret-key', args.secret_key || '');
    } else {
      await page.waitForFunction(() => !document.querySelector('#s3-endpoint'));
    }
    report.asked = await saveAccepting(page, 'settings-storage');
    report.notices = await notices(page, 'settings-storage');
    report.inUse = (await page.locator('#settings-storage .kv-current').innerText()).trim();
    report.html = await page.locator('#settings-storage').evaluate((e) => e.outerHTML);
    await page.screenshot({ path: path.join(artefacts, `storage-${args.type}-1280.png`), fullPage: true });
  } else if (action === 'language') {
    await openSection(page, 'analyzer', 'settings-analyzer');
    let polls = 0;
    page.on('request', (r) => { if (r.method() === 'GET' && r.url().endsWith('/settings/ssr/analyzer')) polls++; });
    await page.selectOption('#index-language', args.code);
    report.asked = await saveAccepting(page, 'settings-analyzer');
    report.notices = await notices(page, 'settings-analyzer');
    report.running = [];
    // The figures while re-indexing runs: the section refreshes them itself.
    const started = Date.now();
    while (Date.now() - started < 600000) {
      const running = await page.locator('#analyzer-progress[data-kv-running]').count();
      if (!running) break;
      report.running.push((await page.locator('#analyzer-progress').innerText()).replace(/\s+/g, ' ').trim());
      if (report.running.length === 1) {
        await page.screenshot({ path: path.join(artefacts, 'analyzer-running-1280.png'), fullPage: true });
      }
      await page.waitForTimeout(1000);
    }
    report.polls = polls;
    report.final = (await page.locator('#analyzer-progress').innerText()).replace(/\s+/g, ' ').trim();
    report.inUse = (await page.locator('#settings-analyzer .kv-current').innerText()).trim();
    await page.screenshot({ path: path.join(artefacts, 'analyzer-done-1280.png'), fullPage: true });
  } else if (action === 'look') {
    report.sections = {};
    const sections = [['storage', 'settings-storage'], ['analyzer', 'settings-analyzer'],
                      ['user_auth_config', 'settings-user-auth']];
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 900 });
      for (const [key, id] of sections) {
        reset(seen);
        await openSection(page, key, id);
        const overflow = await page.evaluate((i) => {
          const e = document.getElementById(i);
          return e.scrollWidth > e.clientWidth + 1;
        }, id);
        report.sections[`${id}-${width}`] = {
          axe: await axe(page), overflow, seen: JSON.parse(JSON.stringify(seen)),
        };
        await page.screenshot({ path: path.join(artefacts, `${id}-${width}.png`), fullPage: true });
      }
    }
    // The method list swaps the method's fields in and out; saving keeps the choice.
    await page.setViewportSize({ width: 1280, height: 900 });
    reset(seen);
    await openSection(page, 'user_auth_config', 'settings-user-auth');
    await page.selectOption('#user-auth-method', 'pop3');
    await page.waitForSelector('#pop3-server');
    await page.selectOption('#user-auth-method', 'imap');
    await page.waitForSelector('#imap-server');
    report.pop3Gone = (await page.locator('#pop3-server').count()) === 0;
    await page.fill('#imap-server', '127.0.0.1');
    await page.fill('#imap-port', '1143');
    await page.check('#imap-use-tls');
    await page.uncheck('#imap-use-ssl');
    await page.click('#settings-user-auth button[type=submit]');
    report.userAuthNotices = await notices(page, 'settings-user-auth');
    report.userAuthSelected = await page.inputValue('#user-auth-method');
    report.imapServer = await page.inputValue('#imap-server');
    await page.selectOption('#user-auth-method', 'none');
    await page.waitForFunction(() => !document.querySelector('#imap-server'));
    // The keyboard reaches the method list and Save.
    await page.focus('#user-auth-method');
    await page.keyboard.press('Tab');
    report.tabAfterMethod = await page.evaluate(() => document.activeElement.textContent.trim());
    report.userAuthSeen = JSON.parse(JSON.stringify(seen));
  }
  report.seen = seen;
  await context.close();
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(report));
