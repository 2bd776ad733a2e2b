// Drives Debian's chromium through the search page, the reading pane and the mailbox browser of
// a running korvidd holding the search suite's mail, as an auditor and as an end user, at
// desktop and phone width; prints one JSON report on standard output for test_web_search.py.
//
// usage: node search_pages.mjs BASE_URL ARTEFACT_DIR AUDITOR_PASSWORD END_USER END_USER_PASSWORD
import crypto from 'crypto';
import fs from 'fs';
import path from 'path';
import { axe, launch, reset, signIn, watch } from './pages.mjs';

const [base, artefacts, auditorPassword, endUser, endUserPassword] = process.argv.slice(2);
const origin = new URL(base).origin;
fs.mkdirSync(artefacts, { recursive: true });
const report = { pages: {}, searches: {}, checks: {} };

function snapshot(seen) {
  return { console: [...seen.console], failed: [...seen.failed], offsite: [...seen.offsite],
           bad: [...seen.bad], dialogs: [...seen.dialogs] };
}

async function shot(page, label) {
  await page.screenshot({ path: path.join(artefacts, `${label}.png`), fullPage: false });
}

// Loads a page and records what it did, its accessibility findings and a screenshot.
async function visit(page, seen, label, url) {
  reset(seen);
  const response = await page.goto(base + url, { waitUntil: 'networkidle' });
  report.pages[label] = { status: response.status(), ...snapshot(seen), axe: await axe(page),
                          nav: (await page.locator('nav a').allTextContents()).map((t) => t.trim()) };
  await shot(page, label);
}

// The result list now shown: its total and the HUIDs of its rows.
async function results(page) {
  const list = page.locator('#result-list');
  return { total: Number(await list.getAttribute('data-total')),
           huids: await page.locator('#result-list a[data-kv-msg]').evaluateAll(
             (as) => as.map((a) => a.dataset.huid)),
           range: (await page.locator('#result-list .kv-results-count').innerText()).trim() };
}

// Waits until htmx swapped a new result list in after `action`.
async function swapped(page, action) {
  await page.evaluate(() => { const l = document.getElementById('result-list'); if (l) l.dataset.old = '1'; });
  await action();
  await page.waitForSelector('#result-list:not([data-old])');
}

// Fills the search form with `fields` (everything else back to its default) and presses Enter
// in the box. Selects are set without a change event, which would search at once.
async function search(page, fields) {
  await page.waitForFunction(() => !document.querySelector('.htmx-request'));
  await page.evaluate(() => {
    const f = document.getElementById('search-form');
    f.querySelectorAll('input[type=text], input[type=search]').forEach((i) => {
      if (i._flatpickr) i._flatpickr.clear(false);
      i.value = '';
    });
    f.querySelectorAll('input[type=checkbox]').forEach((i) => { i.checked = false; });
    f.querySelectorAll('select').forEach((s) => { s.value = s.name === 'limit' ? '50' : s.options[0].value; });
  });
  for (const [name, value] of Object.entries(fields)) {
    const input = page.locator(`#search-form [name="${name}"]`);
    if ((await input.getAttribute('type')) === 'checkbox') await input.check();
    else if ((await input.evaluate((e) => e.tagName)) === 'SELECT') {
      await input.evaluate((e, v) => { e.value = v; }, value);
    } else await input.fill(value);
  }
  await swapped(page, () => page.press('#search-keyword', 'Enter'));
  return results(page);
}

// Opens the row of `huid` and waits for its message (and its frame) in the reading pane.
async function open(page, huid) {
  await page.click(`#result-list a[data-huid="${huid}"]`);
  await page.waitForSelector(`#reading-pane article[data-huid="${huid}"]`);
  const frame = await (await page.waitForSelector('#reading-pane iframe.kv-reader-frame')).contentFrame();
  await frame.waitForLoadState('load');
  return frame;
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

async function download(page, selector) {
  const [d] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  const file = path.join(artefacts, 'dl-' + crypto.randomUUID());
  await d.saveAs(file);
  const out = { name: d.suggestedFilename(), sha256: sha256(file) };
  fs.unlinkSync(file);
  return out;
}

const huidOf = JSON.parse(fs.readFileSync(path.join(artefacts, '..', 'search-huids.json'), 'utf8'));

const browser = await launch();
try {
  // ---- Auditor at desktop width: every kind of search, paging, reading, downloads. --------
  {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
    const page = await context.newPage();
    const seen = watch(page, origin);
    report.checks.auditorLanded = await signIn(page, base, 'auditor', auditorPassword);
    await visit(page, seen, 'auditor-search-1280', '/search');
    report.searches.latest = await results(page);

    const s = report.searches;
    s.keyword = await search(page, { keyword: 'quarterly' });
    await shot(page, 'auditor-keyword-1280');
    s.phrase = await search(page, { keyword: 'quarterly report', match_type: 'phrase' });
    s.sender = await search(page, { sender: 'carol@example.com' });
    s.recipient = await search(page, { recipient: 'dave@example.com' });
    s.dates = await search(page, { date_start: '2026-03-04', date_end: '2026-03-04' });
    s.pdf = await search(page, { has_att_pdf: 'true' });
    s.typeOnlyRow = await page.locator('#search-form [name=has_attachment]').isChecked();

    // Paging: 30 a page, then the next page.
    s.page1 = await search(page, { limit: '30' });
    await swapped(page, () => page.click('#result-list .kv-pagination a:has-text("Next")'));
    s.page2 = await results(page);
    await shot(page, 'auditor-page2-1280');

    // Keyboard: j twice and Enter opens the second row.
    await search(page, { keyword: 'project' });
    await page.locator('#result-list a[data-kv-msg]').first().focus();
    await page.keyboard.press('Escape');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('j');
    await page.keyboard.press('j');
    const second = await page.evaluate(() => document.activeElement.dataset.huid);
    await page.keyboard.press('Enter');
    await page.waitForSelector(`#reading-pane article[data-huid="${second}"]`);
    report.checks.keyboard = { focused: second, rows: (await results(page)).huids };

    // The conversation of a reply.
    await open(page, huidOf['thread-2']);
    await page.click('#reading-pane button:has-text("Conversation")');
    await page.waitForSelector('#reader-extra .kv-thread-item');
    report.checks.thread = await page.locator('#reader-extra .kv-thread-item a').evaluateAll(
      (as) => as.map((a) => new URL(a.href).pathname.split('/').pop()));
    await shot(page, 'auditor-thread-1280');
    await page.click('#reading-pane button:has-text("Headers")');
    await page.waitForSelector('#reader-extra .kv-headers-table');
    report.checks.headers = await page.locator('#reader-extra .kv-headers-table th').allInnerTexts();

    // The hostile message: inert, nothing loaded from another host until asked.
    reset(seen);
    await search(page, { keyword: 'quarterly' });
    const frame = await open(page, huidOf.hostile);
    const frameEl = page.locator('#reading-pane iframe.kv-reader-frame');
    const h = report.checks.hostile = {
      sandbox: await frameEl.getAttribute('sandbox'),
      // The frame's document is of an origin of its own: this page cannot reach into it.
      reachable: await page.evaluate(() => document.querySelector('iframe.kv-reader-frame').contentDocument !== null),
      marks: await frame.locator('mark').count(),
      inlineImages: await frame.locator('img[src^="data:image/png"]').count(),
      scripts: await frame.locator('script').count(),
      subjectHTML: await page.locator('#reader-subject').innerHTML(),
      before: snapshot(seen),
    };
    h.bar = await page.locator('#reading-pane .kv-remote-bar').count();
    await frame.click('a:has-text("click")').catch((e) => { h.clickError = String(e); });
    await page.waitForTimeout(300);
    h.afterClick = snapshot(seen);
    await shot(page, 'auditor-hostile-1280');
    reset(seen);
    await page.click('#reading-pane [data-kv-remote-images]');
    await page.waitForSelector('#reading-pane .kv-reader-frame[src*="remote=1"]');
    const shown = await (await page.$('#reading-pane iframe.kv-reader-frame')).contentFrame();
    await shown.waitForLoadState('load');
    await page.waitForTimeout(300);
    h.afterRemote = snapshot(seen);
    h.barAfterRemote = await page.locator('#reading-pane .kv-remote-bar').count();
    await shot(page, 'auditor-hostile-remote-1280');

    // The report and its attachments, downloaded through the page.
    await search(page, { keyword: 'quarterly report', match_type: 'phrase' });
    await open(page, huidOf.report);
    report.checks.downloads = [];
    const links = await page.locator('#reading-pane .kv-attachment').count();
    for (let i = 0; i < links; i++) {
      report.checks.downloads.push(await download(page, `#reading-pane .kv-attachment >> nth=${i}`));
    }
    report.checks.message = await download(page, '#reading-pane a:has-text("Download")');
    await shot(page, 'auditor-report-1280');

    await visit(page, seen, 'auditor-mailboxes-1280', '/mailboxes');
    await page.click('.kv-mailbox:has-text("carol@example.com")');
    await page.waitForSelector('#mailbox-messages .kv-results-head:has-text("carol@example.com")');
    report.checks.mailbox = await results(page);
    await open(page, huidOf.salary);
    await shot(page, 'auditor-mailbox-1280');
    await context.close();
  }

  // ---- Auditor on a phone: the pane takes the screen. --------------------------------------
  {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
    const page = await context.newPage();
    const seen = watch(page, origin);
    await signIn(page, base, 'auditor', auditorPassword);
    await visit(page, seen, 'auditor-search-390', '/search');
    await open(page, huidOf.lunch);
    report.checks.phonePane = await page.locator('.kv-split-pane').evaluate((p) => p.classList.contains('kv-pane-open'));
    await shot(page, 'auditor-reading-390');
    await page.click('#reading-pane [data-kv-pane-close]');
    report.checks.phonePaneClosed = !(await page.locator('.kv-split-pane').evaluate((p) => p.classList.contains('kv-pane-open')));
    await visit(page, seen, 'auditor-mailboxes-390', '/mailboxes');
    await context.close();
  }

  // ---- End user: only the messages the user took part in. ----------------------------------
  for (const width of [1280, 390]) {
    const context = await browser.newContext({ viewport: { width, height: 860 } });
    const page = await context.newPage();
    const seen = watch(page, origin);
    report.checks[`endUserLanded-${width}`] = await signIn(page, base, endUser, endUserPassword);
    await visit(page, seen, `enduser-search-${width}`, '/search');
    if (width === 1280) {
      report.searches.endUserLatest = await results(page);
      report.searches.endUserReport = await search(page, { keyword: 'report' });
      report.searches.endUserSalary = await search(page, { keyword: 'salary' });
      await shot(page, 'enduser-empty-1280');
      await search(page, { keyword: 'lunch' });
      await open(page, huidOf.lunch);
      await shot(page, 'enduser-reading-1280');
    }
    await context.close();
  }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(report));
