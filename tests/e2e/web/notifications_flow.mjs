// An administrator uses the notifications tab of the settings page in Debian's chromium: a
// refused port is marked, the mail server is switched to TLS from the first byte, the addresses are
// saved, and "Send the report now" answers. Prints one JSON report on standard output for
// test_report.py.
//
// usage: node notifications_flow.mjs BASE_URL ARTEFACT_DIR ADMIN_PASSWORD TLS_PORT
import fs from 'fs';
import path from 'path';
import { axe, launch, reset, signIn, watch } from './pages.mjs';

const [base, artefacts, password, tlsPort] = process.argv.slice(2);
fs.mkdirSync(artefacts, { recursive: true });
const report = {};

// Opens the settings page on the notifications tab, whose pane loads the section.
async function openSection(page) {
  await page.goto(base + '/settings?nav=notifications', { waitUntil: 'networkidle' });
  await page.waitForSelector('#notifications[data-kv-ready]');
}

async function notice(page, selector) {
  const el = page.locator(selector).first();
  await el.waitFor({ timeout: 60000 });
  return (await el.innerText()).trim();
}

const browser = await launch();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const seen = watch(page, new URL(base).origin);
  // An administrator lands on the dashboard, which is not part of this suite.
  await signIn(page, base, 'admin', password);
  reset(seen);
  await openSection(page);

  // A port out of range is refused and marked; nothing else.
  await page.fill('#notify-smtp-port', '0');
  await page.click('[data-kv-notifications-form] button[type=submit]');
  await page.waitForSelector('#notify-smtp-port.is-invalid');
  report.invalid = await page.$$eval('[data-kv-notifications-form] .is-invalid', (els) => els.map((e) => e.id));

  // TLS from the first byte, the stored password kept (the field stays empty).
  await page.fill('#notify-smtp-port', tlsPort);
  await page.selectOption('#notify-smtp-secure', 'ssl');
  await page.check('#notify-smtp-noverify');
  await page.click('[data-kv-notifications-form] button[type=submit]');
  report.saved = await notice(page, '#notifications .kv-section-notices .kv-notice-text');

  await page.fill('#notify-admin-emails', 'Admin@report.example.test,\nnot-an-address');
  await page.click('[data-kv-admin-emails-form] button[type=submit]');
  await page.waitForFunction(() => document.getElementById('notify-admin-emails').value === 'admin@report.example.test');
  report.addresses = await page.inputValue('#notify-admin-emails');

  await page.click('#notifications button:has-text("Send the report now")');
  report.result = await notice(page, '#notifications-test-result .kv-notice-text');

  // Loaded again: what is stored, never the password.
  await openSection(page);
  report.password_field = await page.inputValue('#notify-smtp-password');
  report.section_html = await page.$eval('#notifications', (e) => e.outerHTML);
  report.port_field = await page.inputValue('#notify-smtp-port');
  // Screenshots and the accessibility check inject styles of their own, which the page's
  // policy refuses: what the page did is taken before them.
  report.seen = JSON.parse(JSON.stringify(seen));
  report.axe = await axe(page);
  await page.screenshot({ path: path.join(artefacts, 'notifications-1280.png'), fullPage: true });
  const phone = await browser.newContext({
    viewport: { width: 390, height: 844 }, storageState: await context.storageState() });
  const small = await phone.newPage();
  await openSection(small);
  await small.screenshot({ path: path.join(artefacts, 'notifications-390.png'), fullPage: true });
  await phone.close();
  await context.close();
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(report));
