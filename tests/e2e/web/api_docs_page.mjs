// Drives Debian's chromium through the API documentation page of a running korvidd as its
// administrator; prints one JSON report on standard output for test_api.py: what the page did
// (console errors, failed, off-site and refused requests), the operations the viewer lists, and
// what a call made with "Try it out" answered.
//
// usage: node api_docs_page.mjs BASE_URL ARTEFACT_DIR ADMIN_PASSWORD
import fs from 'fs';
import path from 'path';
import { launch, reset, signIn, watch } from './pages.mjs';

const [base, artefacts, password] = process.argv.slice(2);
const origin = new URL(base).origin;
fs.mkdirSync(artefacts, { recursive: true });

const browser = await launch();
const report = {};
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const seen = watch(page, origin);
  report.landed = await signIn(page, base, 'admin', password);
  reset(seen);  // the page signed in to is not this suite's
  const response = await page.goto(base + '/docs/api/', { waitUntil: 'networkidle' });
  report.status = response.status();
  report.csp = response.headers()['content-security-policy'] || '';
  await page.waitForSelector('#swagger-ui .opblock', { timeout: 30000 });
  report.title = await page.title();
  report.operations = await page.locator('#swagger-ui .opblock').evaluateAll((blocks) =>
    blocks.map((b) => {
      const method = b.querySelector('.opblock-summary-method')?.textContent.trim() || '';
      const p = b.querySelector('.opblock-summary-path')?.getAttribute('data-path') || '';
      return `${method} ${p}`;
    }));
  report.servers = await page.locator('#swagger-ui .servers select option').allTextContents();
  await page.screenshot({ path: path.join(artefacts, 'api-docs.png'), fullPage: false });
  // One operation opened: its parameters and answers render too.
  await page.click('#swagger-ui .opblock-summary-path[data-path="/archiving_stats/last"]');
  await page.waitForSelector('#swagger-ui .opblock.is-open .parameters');
  await page.waitForLoadState('networkidle');
  await page.screenshot({ path: path.join(artefacts, 'api-docs-operation.png'), fullPage: false });
  // "Try it out" reaches this daemon's API from the administrator's browser.
  const ping = page.locator('#swagger-ui .opblock', { has: page.locator('[data-path="/ping"]') });
  await ping.locator('.opblock-summary-path').click();
  await ping.locator('.try-out__btn').click();
  const [answer] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/ping'),
    ping.locator('.execute').click(),
  ]);
  report.ping = { status: answer.status(), body: await answer.text() };
  await page.screenshot({ path: path.join(artefacts, 'api-docs-try.png'), fullPage: false });
  Object.assign(report, { console: seen.console, failed: seen.failed, offsite: seen.offsite,
                          bad: seen.bad, dialogs: seen.dialogs });
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(report) + '\n');
