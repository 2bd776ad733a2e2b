// Drives Debian's chromium for test_restore.py; prints one JSON report on standard output.
//
// usage: node restore_pages.mjs BASE_URL ARTEFACT_DIR user END_USER PASSWORD KEYWORD
//          an end user searches KEYWORD, ticks every result and presses "Restore selected";
//        node restore_pages.mjs BASE_URL ARTEFACT_DIR admin ADMIN_PASSWORD AUDITOR_PASSWORD
//          the failed-messages, SMTP events and activities pages as administrator, and the
//          activities page as auditor, at desktop and phone width.
import path from 'path';
import { axe, launch, reset, signIn, watch } from './pages.mjs';

const [base, artefacts, mode, ...rest] = process.argv.slice(2);
const origin = new URL(base).origin;
const browser = await launch();
const report = { pages: {} };

function seenOf(seen) {
  return { console: [...seen.console], failed: [...seen.failed], offsite: [...seen.offsite],
           bad: [...seen.bad] };
}

try {
  if (mode === 'user') {
    const [user, password, keyword] = rest;
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    const seen = watch(page, origin);
    await signIn(page, base, user, password);
    await page.goto(base + '/search', { waitUntil: 'networkidle' });
    reset(seen);
    await page.fill('#search-keyword', keyword);
    await page.evaluate(() => { const l = document.getElementById('result-list'); if (l) l.dataset.old = '1'; });
    await page.press('#search-keyword', 'Enter');
    await page.waitForSelector('#result-list:not([data-old]) .kv-msg-check');
    const boxes = page.locator('#result-list .kv-msg-check');
    for (let i = 0; i < await boxes.count(); ++i) await boxes.nth(i).check();
    report.checked = await boxes.evaluateAll((bs) => bs.filter((b) => b.checked).map((b) => b.value));
    await page.click('#result-list button:has-text("Restore selected")');
    const notice = await page.waitForSelector('#kv-notices .kv-notice');
    report.notice = (await notice.innerText()).trim();
    await page.screenshot({ path: path.join(artefacts, 'user-restore-1280.png') });
    report.seen = seenOf(seen);
  } else {
    const [adminPassword, auditorPassword] = rest;
    const visits = [['admin', adminPassword, ['email_errors', 'smtp_events', 'activities']],
                    ['auditor', auditorPassword, ['activities']]];
    for (const [who, password, pages] of visits) {
      for (const width of [1280, 390]) {
        const context = await browser.newContext({ viewport: { width, height: 900 } });
        const page = await context.newPage();
        const seen = watch(page, origin);
        await signIn(page, base, who, password);
        for (const name of pages) {
          reset(seen);
          const response = await page.goto(`${base}/${name}`, { waitUntil: 'networkidle' });
          const label = `${who}-${name}-${width}`;
          report.pages[label] = {
            status: response.status(), ...seenOf(seen), axe: await axe(page),
            rows: await page.locator('#log-list tbody tr').count(),
            accounts: name === 'activities'
              ? await page.locator('#log-list td[data-label="Account"]').allInnerTexts() : [],
            // What a contrast or other finding is about, for the failure message.
            axeNodes: await page.evaluate(async () => (await window.axe.run(document, {
              runOnly: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] })).violations.flatMap(
              (v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`))),
            fits: await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
          };
          await page.screenshot({ path: path.join(artefacts, `${label}.png`), fullPage: true });
        }
        await context.close();
      }
    }
  }
} finally {
  await browser.close();
}
console.log(JSON.stringify(report));
