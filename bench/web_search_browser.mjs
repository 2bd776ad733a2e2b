// Time from pressing Enter in the search page's query box to the new result list being on the
// screen, in Debian's headless Chromium against a running korvidd, for searches of the
// benchmark's query mix. Prints one JSON object on standard output; nothing is asserted.
//
// usage: node web_search_browser.mjs BASE_URL USER QUERIES_JSON [COUNT] [WARMUP]
//   The password of USER is the first line of standard input. QUERIES_JSON is the file that
//   bench_web_search --queries-out writes: a list of {kind, fields: [[name, value], ...]}.
//   The first WARMUP (default 3) searches are not timed, the next COUNT (default 30) are.
//
// Each search puts the form back to its defaults, sets the query's other fields where the form
// has them (without events, which would search at once), types the keyword into the query box
// and presses Enter there. The clock runs in the page: it starts at
// the Enter keydown and stops once a #result-list element that was not there before is in the
// document and a frame holding it has been painted (the first task after the next animation
// frame). Loopback only: the page's requests to any other origin are counted and reported.
import { createRequire } from 'module';
import fs from 'fs';
import path from 'path';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, '../tests/e2e/package.json'));
const { chromium } = require('playwright-core');

const [base, user, queriesFile, countArg, warmupArg] = process.argv.slice(2);
if (!base || !user || !queriesFile) {
  process.stderr.write(
    'usage: node web_search_browser.mjs BASE_URL USER QUERIES_JSON [COUNT] [WARMUP]\n');
  process.exit(2);
}
const count = Number(countArg || 30);
const warmup = Number(warmupArg || 3);
const password = fs.readFileSync(0, 'utf8').split('\n')[0].replace(/\r$/, '');
const queries = JSON.parse(fs.readFileSync(queriesFile, 'utf8'));
const origin = new URL(base).origin;
const SWAP_TIMEOUT_MS = 15000;

function percentile(values, p) {
  if (!values.length) return null;
  const v = [...values].sort((a, b) => a - b);
  const rank = Math.ceil(p * v.length);
  return v[Math.min(v.length - 1, Math.max(rank, 1) - 1)];
}

const report = {
  searches: [], timings_ms: [], p50_ms: null, p99_ms: null, max_ms: null, steps_p50_ms: null,
  fields_not_on_page: [], console_errors: [], offsite_requests: 0, missing: null,
};

// Drives the page; returns the exit status. Sets report.missing when a piece is not there.
async function run(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') report.console_errors.push(m.text()); });
  page.on('pageerror', (e) => report.console_errors.push(String(e)));
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.protocol !== 'data:' && u.origin !== origin) report.offsite_requests++;
  });
  // Nothing leaves loopback, whatever a page asks for.
  await context.route((url) => url.origin !== origin && url.protocol !== 'data:',
    (route) => route.abort());

  await page.goto(base + '/', { waitUntil: 'networkidle' });
  await page.fill('input[name=username]', user);
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForNavigation(), page.click('form button[type=submit]')]);
  if (new URL(page.url()).pathname === '/') {
    report.missing = 'signing in failed: ' + page.url().replace(origin, '');
    return 1;
  }

  const landing = await page.goto(base + '/search', { waitUntil: 'networkidle' });
  if (landing.status() !== 200 || !(await page.$('#search-form input[name=keyword]'))) {
    report.missing = `GET /search answered ${landing.status()} without #search-form and its ` +
      'query box: the search page is not in this build';
    return 0;
  }

  const notOnPage = new Set();
  for (let i = 0; i < warmup + count && i < queries.length; i++) {
    const q = queries[i];
    const fields = Object.fromEntries(q.fields);
    // Back to the form's defaults, then the query's fields other than the keyword where the
    // form has them, all without events: a reset or a changed select searches at once.
    const absent = await page.evaluate((fieldList) => {
      const form = document.querySelector('#search-form');
      for (const el of form.elements) {
        if (!el.name || ['hidden', 'submit', 'reset', 'button'].includes(el.type)) continue;
        if (el.type === 'checkbox' || el.type === 'radio') el.checked = el.defaultChecked;
        else if (el.tagName === 'SELECT') {
          const chosen = [...el.options].findIndex((o) => o.defaultSelected);
          el.selectedIndex = chosen >= 0 ? chosen : 0;
        } else if (el._flatpickr) el._flatpickr.clear(false);
        else el.value = el.defaultValue;
      }
      const missing = [];
      for (const [name, value] of fieldList) {
        if (name === 'keyword') continue;
        const els = form.querySelectorAll(`[name="${CSS.escape(name)}"]`);
        if (!els.length) { missing.push(name); continue; }
        for (const el of els) {
          if (el.type === 'checkbox') el.checked = true;
          else if (el.type === 'radio') el.checked = el.value === value;
          else if (el._flatpickr) el._flatpickr.setDate(value, false);
          else el.value = value;
        }
      }
      // The clock in the page: Enter's keydown, then the new list's first painted frame.
      const old = document.querySelector('#result-list');
      if (old) old.dataset.benchOld = '1';
      window.__bench = {
        start: null, end: null, total: null, sent: null, answered: null, swapped: null };
      if (!window.__benchHtmx) {
        // Where the time goes: the request leaves, its answer is in, the list is swapped in.
        window.__benchHtmx = true;
        const at = (key) => (e) => {
          const path = e.detail?.requestConfig?.path || e.detail?.pathInfo?.requestPath || '';
          if (path.includes('/search/ssr/emails') && window.__bench[key] === null) {
            window.__bench[key] = performance.now();
          }
        };
        document.body.addEventListener('htmx:beforeRequest', at('sent'));
        document.body.addEventListener('htmx:beforeSwap', at('answered'));
        document.body.addEventListener('htmx:afterSwap', at('swapped'));
      }
      if (window.__benchKey) document.removeEventListener('keydown', window.__benchKey, true);
      if (window.__benchObserver) window.__benchObserver.disconnect();
      window.__benchKey = (e) => {
        if (e.key === 'Enter' && window.__bench.start === null) {
          window.__bench.start = performance.now();
        }
      };
      document.addEventListener('keydown', window.__benchKey, true);
      const target = document.querySelector('#search-results') || document.body;
      const observer = new MutationObserver(() => {
        const list = document.querySelector('#result-list');
        if (!list || list.dataset.benchOld || window.__bench.seen) return;
        window.__bench.seen = true;
        observer.disconnect();
        window.__bench.total = list.dataset.total ?? null;
        requestAnimationFrame(() => setTimeout(() => {
          window.__bench.visible = list.isConnected && list.getClientRects().length > 0;
          window.__bench.end = performance.now();
        }, 0));
      });
      observer.observe(target, { childList: true, subtree: true });
      window.__benchObserver = observer;
      return missing;
    }, q.fields);
    absent.forEach((n) => notOnPage.add(n));
    // No request of the page may still be on its way when the clock starts.
    await page.waitForFunction(() => !document.querySelector('.htmx-request'), null,
      { timeout: SWAP_TIMEOUT_MS });

    await page.fill('#search-form input[name=keyword]', fields.keyword ?? '');
    await page.focus('#search-form input[name=keyword]');
    await page.keyboard.press('Enter');
    let result;
    try {
      await page.waitForFunction(() => window.__bench.end !== null, null,
        { timeout: SWAP_TIMEOUT_MS, polling: 'raf' });
      result = await page.evaluate(() => window.__bench);
    } catch (e) {
      result = {
        start: null, end: null, error: `no new #result-list within ${SWAP_TIMEOUT_MS} ms` };
    }
    const since = (t) => (result.start !== null && t !== null && t !== undefined
      ? t - result.start : null);
    const ms = since(result.end);
    const entry = { kind: q.kind, timed: i >= warmup, ms, total: result.total ?? null,
      sent_ms: since(result.sent), answered_ms: since(result.answered),
      swapped_ms: since(result.swapped), visible: result.visible ?? false,
      error: result.error ?? null };
    report.searches.push(entry);
    if (entry.timed && ms !== null && entry.visible) report.timings_ms.push(ms);
  }
  report.fields_not_on_page = [...notOnPage].sort();
  report.p50_ms = percentile(report.timings_ms, 0.5);
  report.p99_ms = percentile(report.timings_ms, 0.99);
  report.max_ms = report.timings_ms.length ? Math.max(...report.timings_ms) : null;
  // Medians of the steps: Enter -> request sent -> answer in -> list swapped in -> painted.
  const timed = report.searches.filter((x) => x.timed && x.ms !== null && x.visible);
  const median = (key) => percentile(timed.map((x) => x[key]).filter((v) => v !== null), 0.5);
  report.steps_p50_ms = { sent: median('sent_ms'), answered: median('answered_ms'),
    swapped: median('swapped_ms'), painted: report.p50_ms };
  await context.close();
  return 0;
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
let code = 1;
try {
  code = await run(browser);
} finally {
  await browser.close();
  process.stdout.write(JSON.stringify(report) + '\n');
}
process.exitCode = code;
