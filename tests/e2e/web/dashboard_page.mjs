// Drives Debian's chromium through the administrator's dashboard of a running korvidd and prints
// one JSON report on standard output; test_dashboard.py starts the daemon and judges it.
//
//   - at 1280 and 390 px: what the page did (console errors, failed, off-site and refused
//     requests), axe, whether every chart was drawn, a screenshot;
//   - mail sent with swaks while the page is open: how long until the figures on the page
//     changed, read from the page itself, without a reload;
//   - the archiving charts of a domain, swapped into the page as the settings pages do;
//   - the page closed: how long until the daemon counts no open event stream (/metrics, which
//     answers this loopback client).
//
// usage: node dashboard_page.mjs BASE_URL ARTEFACT_DIR ADMIN_PASSWORD SMTP_PORT RCPT DOMAIN
import { execFileSync } from 'child_process';
import fs from 'fs';
import path from 'path';
import { axe, launch, reset, signIn, watch } from './pages.mjs';

const [base, artefacts, password, smtpPort, rcpt, domain] = process.argv.slice(2);
const origin = new URL(base).origin;
fs.mkdirSync(artefacts, { recursive: true });
const report = { pages: {} };

// The figure of the card `key` as the page shows it.
const figure = (page, key) => page.locator(`[data-kv-fig="${key}"]`).first().innerText();

// Whether every chart canvas of `selector` holds drawn pixels.
async function chartsDrawn(page, selector) {
  return page.evaluate((sel) => Array.from(document.querySelectorAll(sel)).map((c) => {
    if (!c.width || !c.height) return false;
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
    return false;
  }), selector);
}

async function openStreams() {
  const text = await (await fetch(base + '/metrics')).text();
  const line = text.split('\n').find((l) => l.startsWith('korvid_web_event_streams_open '));
  return line ? Number(line.split(' ')[1]) : -1;
}

function sendMail(n, tag) {
  for (let i = 0; i < n; i++) {
    execFileSync('swaks', ['--server', `127.0.0.1:${smtpPort}`, '--to', rcpt,
      '--from', `carol@${domain}`, '--h-Subject', `dashboard ${tag} ${i}`,
      '--h-Message-Id', `<dashboard-${tag}-${i}-${Date.now()}@${domain}>`,
      '--body', `Body of dashboard message ${tag} ${i}.`, '--hide-all'], { timeout: 30000 });
  }
}

const browser = await launch();
try {
  for (const width of [1280, 390]) {
    const context = await browser.newContext({ viewport: { width, height: 900 } });
    const page = await context.newPage();
    const seen = watch(page, origin);
    const landed = await signIn(page, base, 'admin', password);
    // Every chart is drawn once the first counter events arrived.
    await page.waitForFunction(() => document.querySelectorAll('[data-kv-counter-table] table').length === 3,
      null, { timeout: 15000 });
    await page.waitForSelector('[data-kv-live-status="live"]', { timeout: 15000 });
    const label = `dashboard-${width}`;
    report.pages[label] = {
      landed,
      charts: await chartsDrawn(page, 'canvas[data-kv-counter-chart]'),
      live: await page.locator('[data-kv-live-status]').getAttribute('data-kv-live-status'),
      today: await page.locator('[data-kv-today]').innerText(),
      overflow: await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth),
      axe: await axe(page),
    };
    await page.screenshot({ path: path.join(artefacts, `${label}.png`), fullPage: true });

    if (width === 1280) {
      // Mail arrives while the page is open; the page is never reloaded. The figures count
      // from the moment the last message was answered.
      const count = (text) => Number(String(text).replace(/\D/g, ''));
      const before = await figure(page, 'msgs');
      await page.evaluate(() => { window.kvNotReloaded = true; });
      sendMail(3, 'live');
      const sent = Date.now();
      await page.waitForFunction((want) => {
        const shown = (sel) => Number(document.querySelector(sel).innerText.replace(/\D/g, ''));
        return shown('[data-kv-fig="msgs"]') >= want && shown('[data-kv-today]') >= 3;
      }, count(before) + 3, { timeout: 30000, polling: 100 });
      report.live = {
        before, after: await figure(page, 'msgs'), ms: Date.now() - sent,
        today: await page.locator('[data-kv-today]').innerText(),
        sameDocument: await page.evaluate(() => window.kvNotReloaded === true),
      };

      // A domain's archiving charts, as a settings pane swaps them in.
      await page.evaluate(() => {
        const pane = document.createElement('div');
        pane.id = 'kv-test-pane';
        document.querySelector('main').append(pane);
      });
      await page.evaluate((d) => window.htmx.ajax('GET', `/ssr/stats/domain/${d}`, { target: '#kv-test-pane' }), domain);
      await page.waitForFunction(() => document.querySelectorAll('#kv-test-pane [data-kv-stats-table] table').length === 3,
        null, { timeout: 15000 });
      await page.waitForFunction(() => !/–/.test(document.querySelector('#kv-test-pane [data-kv-total="num_sent"]').innerText),
        null, { timeout: 15000 });
      report.domainStats = {
        charts: await chartsDrawn(page, '#kv-test-pane canvas[data-kv-stats-chart]'),
        sent: await page.locator('#kv-test-pane [data-kv-total="num_sent"]').innerText(),
        rows: await page.locator('#kv-test-pane [data-kv-stats-table="hour=24"] tbody tr').count(),
      };
      await page.locator('#kv-test-pane').screenshot({ path: path.join(artefacts, 'domain-stats.png') });
    }
    Object.assign(report.pages[label], {
      console: [...seen.console], failed: [...seen.failed], offsite: [...seen.offsite],
      bad: [...seen.bad], dialogs: [...seen.dialogs],
    });
    reset(seen);

    // The tab goes away: the daemon lets go of both of its streams.
    report.pages[label].streamsOpen = await openStreams();
    await context.close();
    const closed = Date.now();
    let open = await openStreams();
    while (open !== 0 && Date.now() - closed < 15000) {
      await new Promise((r) => setTimeout(r, 100));
      open = await openStreams();
    }
    report.pages[label].streamsAfterClose = open;
    report.pages[label].closedMs = Date.now() - closed;
  }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(report));
