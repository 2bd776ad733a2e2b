// An administrator turns the second factor on from the profile page of a running korvidd in
// Debian's chromium: the QR code is read back with zbarimg, codes come from oathtool. Prints one
// JSON report on standard output; test_web_otp.py judges it.
//
// usage: node otp_flow.mjs BASE_URL ARTEFACT_DIR PASSWORD
import { createRequire } from 'module';
import { execFileSync } from 'child_process';
import fs from 'fs';
import path from 'path';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const [base, artefacts, password] = process.argv.slice(2);
fs.mkdirSync(artefacts, { recursive: true });
const report = { console: [] };

// A code of `secret` for the time `offset` seconds from now.
function code(secret, offset) {
  const now = Math.floor(Date.now() / 1000) + offset;
  return execFileSync('oathtool', ['--totp', '-b', '--now', `@${now}`, secret]).toString().trim();
}

async function signIn(page) {
  await page.goto(base + '/', { waitUntil: 'networkidle' });
  await page.fill('input[name=username]', 'admin');
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForNavigation(), page.click('form button[type=submit]')]);
  return new URL(page.url()).pathname;
}

async function enterCode(page, value) {
  await page.fill('input[name=code]', value);
  await Promise.all([page.waitForNavigation(), page.click('form button[type=submit]')]);
  return { url: page.url(), notice: await page.locator('.kv-notice-text').allInnerTexts() };
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') report.console.push(m.text()); });
  page.on('pageerror', (e) => report.console.push(String(e)));

  report.first = await signIn(page);
  await page.goto(base + '/preferences/profile', { waitUntil: 'networkidle' });
  await page.click('[data-kv-otp-start]');
  await page.waitForFunction(() => document.querySelector('[data-kv-otp-qr]').src.startsWith('data:image/png'));
  await page.screenshot({ path: path.join(artefacts, 'otp-setup.png'), fullPage: true });
  const src = await page.getAttribute('[data-kv-otp-qr]', 'src');
  const png = path.join(artefacts, 'otp-qr.png');
  fs.writeFileSync(png, Buffer.from(src.split(',')[1], 'base64'));
  report.uri = execFileSync('zbarimg', ['--quiet', '--raw', png]).toString().trim();
  report.shownSecret = await page.textContent('[data-kv-otp-secret]');
  const secret = new URL(report.uri.replace('otpauth://', 'http://')).searchParams.get('secret');

  await page.fill('#otp-on-code', code(secret, 0));
  await Promise.all([page.waitForNavigation(), page.click('[data-kv-otp-form=on] button[type=submit]')]);
  report.enabledText = await page.textContent('.kv-otp');
  await page.screenshot({ path: path.join(artefacts, 'otp-on.png'), fullPage: true });
  // Once on, the key is not handed out again.
  report.qrAgain = await page.evaluate(async (url) => {
    const token = document.querySelector('meta[name=csrf-token]').content;
    const r = await fetch(url, { method: 'POST', headers: { 'X-CSRF-Token': token },
                                 body: new URLSearchParams({ csrf_token: token }) });
    return r.json();
  }, base + '/otp/qrcode/admin');

  await page.goto(base + '/logout', { waitUntil: 'networkidle' });
  report.pending = await signIn(page);
  // The next step's code: the one used to turn the factor on may not serve again.
  const next = code(secret, 30);
  report.signedIn = await enterCode(page, next);
  await page.goto(base + '/logout', { waitUntil: 'networkidle' });
  await signIn(page);
  report.replayed = await enterCode(page, next);
  report.wrong = [];
  for (let i = 0; i < 11; i++) {
    report.wrong.push((await enterCode(page, next === '000000' ? '111111' : '000000')).url);
  }
  await page.screenshot({ path: path.join(artefacts, 'otp-throttled.png'), fullPage: true });
  await context.close();
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(report));
