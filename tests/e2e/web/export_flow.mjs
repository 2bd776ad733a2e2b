// An auditor exports the result of a search from the search page of a running korvidd in
// Debian's chromium and downloads the archive once the list says it is finished. Prints one JSON
// report on standard output for test_export.py.
//
// usage: node export_flow.mjs BASE_URL ARTEFACT_DIR AUDITOR_PASSWORD KEYWORD
import fs from 'fs';
import path from 'path';
import { launch, signIn, watch } from './pages.mjs';

const [base, artefacts, password, keyword] = process.argv.slice(2);
fs.mkdirSync(artefacts, { recursive: true });
const report = {};

const browser = await launch();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  const seen = watch(page, new URL(base).origin);
  await signIn(page, base, 'auditor', password);
  await page.fill('#search-keyword', keyword);
  await page.evaluate(() => document.getElementById('result-list').dataset.old = '1');
  await page.press('#search-keyword', 'Enter');
  await page.waitForSelector('#result-list:not([data-old])');
  report.total = Number(await page.getAttribute('#result-list', 'data-total'));
  await page.click('#result-list button:has-text("Export")');
  report.notice = (await page.locator('#kv-notices .kv-notice-text').first().innerText()).trim();
  await page.waitForSelector('#exports-list a.kv-export-download', { timeout: 60000 });
  await page.screenshot({ path: path.join(artefacts, 'export-finished-1280.png') });
  const [d] = await Promise.all([page.waitForEvent('download'), page.click('#exports-list a.kv-export-download')]);
  report.name = d.suggestedFilename();
  report.file = path.join(artefacts, 'export.tar');
  await d.saveAs(report.file);
  await page.click('#exports-list [data-kv-export-delete]');
  await page.waitForFunction(() => !document.querySelector('#exports-list a.kv-export-download'));
  report.seen = seen;
  await context.close();
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(report));
