// What the Chromium scripts of the web suites share: the browser, a watch over what a page does
// (console errors, failed and off-site requests, answers of 400 and above, dialogs), the
// accessibility check, and signing in.
import { createRequire } from 'module';
import fs from 'fs';
import path from 'path';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const axeSource = fs.readFileSync(
  path.join(path.dirname(new URL(import.meta.url).pathname), '../../../web/node_modules/axe-core/axe.min.js'),
  'utf8');

export function launch() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
}

// Starts recording what `page` does; `origin` is the daemon's own. Dialogs are dismissed.
export function watch(page, origin) {
  const seen = { console: [], failed: [], offsite: [], bad: [], dialogs: [] };
  page.on('console', (m) => { if (m.type() === 'error') seen.console.push(m.text()); });
  page.on('pageerror', (e) => seen.console.push(String(e)));
  // A request for another host counts once it left the browser: loaded, or failed for any
  // reason but a Content-Security-Policy that stopped it.
  const offsite = (r) => {
    const u = new URL(r.url());
    return u.protocol !== 'data:' && u.origin !== origin;
  };
  page.on('requestfinished', (r) => { if (offsite(r)) seen.offsite.push(r.url()); });
  page.on('requestfailed', (r) => {
    const error = r.failure()?.errorText || '';
    // An event stream that its page closed on leaving (the dashboard's) did not fail.
    if (r.resourceType() === 'eventsource' && error === 'net::ERR_ABORTED') return;
    seen.failed.push(r.url() + ' ' + error);
    if (offsite(r) && error !== 'csp') seen.offsite.push(r.url() + ' ' + error);
  });
  page.on('response', (r) => { if (r.status() >= 400) seen.bad.push(r.status() + ' ' + r.url()); });
  page.on('dialog', async (d) => { seen.dialogs.push(d.message()); await d.dismiss(); });
  return seen;
}

// Empties what `watch` recorded.
export function reset(seen) {
  for (const k of Object.keys(seen)) seen[k].length = 0;
}

// The WCAG 2.1 A and AA violations axe-core finds on the page.
export async function axe(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(async () =>
    await window.axe.run(document, { runOnly: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] }));
  return result.violations.map((v) => `${v.id}: ${v.nodes.length} node(s)`);
}

// Signs in on the start page; returns the address landed on.
export async function signIn(page, base, username, password) {
  await page.goto(base + '/', { waitUntil: 'networkidle' });
  await page.fill('input[name=username]', username);
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForNavigation(), page.click('form button[type=submit]')]);
  await page.waitForLoadState('networkidle');
  return page.url();
}
