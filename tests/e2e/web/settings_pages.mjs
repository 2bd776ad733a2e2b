// Drives Debian's chromium through the settings page of a running korvidd as an administrator:
// each section of this suite saves, shows its stored value after a reload and shows the code of
// each invalid input; the tabs work from the keyboard and keep the open tab in the address; on
// a phone the tab list is a select. Prints one JSON report on standard output; the Python suite
// (test_web_settings.py) starts the daemon and its peers and judges the report.
//
// usage: node settings_pages.mjs BASE_URL ARTEFACT_DIR ADMIN_PASSWORD FILES_JSON
// FILES_JSON names the files to upload: cert, key (the new certificate), wrong_key, logo,
// favicon, fake_png, big_logo, big_favicon.
import fs from 'fs';
import path from 'path';
import { axe, launch, reset, signIn, watch } from './pages.mjs';

const [base, artefacts, password, filesJson] = process.argv.slice(2);
const files = JSON.parse(fs.readFileSync(filesJson, 'utf8'));
const origin = new URL(base).origin;
fs.mkdirSync(artefacts, { recursive: true });

const report = { checks: {}, axe: {}, problems: [], console: [] };
// Sections other work builds; until it is merged they answer 501 and the pane says so.
const LATER = ['storage', 'analyzer', 'user_auth_config', 'notifications'];

function check(name, value) {
  report.checks[name] = value;
  return value;
}

const browser = await launch();
try {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const seen = watch(page, origin);
  // Each console error with the address it came from and the step of the walk.
  let step = 'sign-in';
  const recordConsole = (p) => p.on('console', (m) => {
    if (m.type() === 'error') report.console.push({ step, text: m.text(), url: m.location().url });
  });
  recordConsole(page);
  await signIn(page, base, 'admin', password);
  report.console = [];

  const sectionOf = (key) => `#pane-${key} section.kv-settings-section`;

  async function openTab(key) {
    await page.goto(`${base}/settings?nav=${key}`, { waitUntil: 'networkidle' });
    await page.waitForSelector(sectionOf(key));
  }

  // Submits the form `form` (a selector inside the section of `key`) and waits for the section
  // to be replaced; returns the notices it then shows.
  async function submit(key, form) {
    const old = await page.locator(sectionOf(key)).elementHandle();
    await page.click(`${sectionOf(key)} ${form} button[type=submit]`);
    await page.waitForFunction((el) => !el.isConnected, old, { timeout: 20000 });
    await page.waitForSelector(sectionOf(key));
    await page.waitForLoadState('networkidle');
    return page.locator(`${sectionOf(key)} .kv-notice-text`).allInnerTexts();
  }

  // Clicks `button`, confirms in the dialog and waits for the network to settle.
  async function confirmed(button) {
    await page.click(button);
    await page.waitForSelector('#kv-confirm.show');
    const question = await page.locator('#kv-confirm-text').innerText();
    await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'DELETE', { timeout: 20000 }),
      page.click('#kv-confirm [data-kv-confirm-yes]'),
    ]);
    await page.waitForSelector('#kv-confirm', { state: 'hidden' });
    await page.waitForLoadState('networkidle');
    return question;
  }

  // axe leaves style attributes behind, which htmx would copy onto the next swap of the same
  // element (and the policy refuse): each step audits once it is done with its section.
  async function audit(label) {
    report.axe[label] = await axe(page);
    await page.screenshot({ path: path.join(artefacts, `${label}.png`), fullPage: true });
  }

  const value = (sel) => page.inputValue(sel);
  const checked = (sel) => page.isChecked(sel);
  const text = (sel) => page.locator(sel).innerText();

  reset(seen);

  // ---- Tabs: keyboard, address, reload ---------------------------------------------------
  step = 'Tabs: keyboard, address, reload';
  await page.goto(`${base}/settings`, { waitUntil: 'networkidle' });
  await page.waitForSelector(sectionOf('archiving_address'));
  await page.focus('#tab-archiving_address');
  await page.keyboard.press('ArrowDown');
  const focused = await page.evaluate(() => document.activeElement.id);
  await page.keyboard.press('Enter');
  await page.waitForSelector(sectionOf('email_domains'));
  check('keyboard', {
    focused,
    url: page.url(),
    selected: await page.getAttribute('#tab-email_domains', 'aria-selected'),
    hidden: await page.isHidden('#pane-archiving_address'),
  });
  await page.keyboard.press('End');
  await page.keyboard.press('Space');
  await page.waitForSelector(sectionOf('branding'));
  await page.reload({ waitUntil: 'networkidle' });
  await page.waitForSelector(sectionOf('branding'));
  check('reload', { url: page.url(), selected: await page.getAttribute('#tab-branding', 'aria-selected') });
  await page.goBack({ waitUntil: 'networkidle' });
  await page.waitForSelector(sectionOf('email_domains'));
  check('back', { url: page.url(), visible: await page.isVisible('#pane-email_domains') });

  // ---- Archiving address ------------------------------------------------------------------
  step = 'Archiving address';
  await openTab('archiving_address');
  await page.fill('#archiving-username', 'a b');
  const badUser = await submit('archiving_address', 'form');
  await page.fill('#archiving-username', 'Journal');
  await page.fill('#archiving-domain', 'bad_domain!');
  const badDomain = await submit('archiving_address', 'form');
  await page.fill('#archiving-username', 'Journal');
  await page.fill('#archiving-domain', 'Archive.Example.Test');
  await page.uncheck('#archiving-with-host-ip');
  const saved = await submit('archiving_address', 'form');
  await page.reload({ waitUntil: 'networkidle' });
  await page.waitForSelector(sectionOf('archiving_address'));
  await audit('archiving_address-1280');
  check('archiving_address', {
    badUser, badDomain, saved,
    user: await value('#archiving-username'),
    domain: await value('#archiving-domain'),
    hostIP: await checked('#archiving-with-host-ip'),
    current: await text(`${sectionOf('archiving_address')} .kv-current-value`),
  });

  // ---- Email domains and their mailboxes -----------------------------------------------------
  step = 'Email domains and their mailboxes';
  await openTab('email_domains');
  await page.fill('#new-email-domain', 'NewCo.Example');
  const created = await submit('email_domains', 'form');
  await page.fill('#new-email-domain', 'newco.example');
  const again = await submit('email_domains', 'form');
  await page.fill('#new-email-domain', 'not a domain');
  const invalid = await submit('email_domains', 'form');
  await page.fill('#new-email-domain', 'old.example');
  await submit('email_domains', 'form');
  const question = await confirmed(`${sectionOf('email_domains')} tr[data-kv-domain="old.example"] button.btn-outline-danger`);
  await page.reload({ waitUntil: 'networkidle' });
  await page.waitForSelector(sectionOf('email_domains'));
  await audit('email_domains-1280');
  const rows = await page.locator(`${sectionOf('email_domains')} tbody tr`).evaluateAll(
    (trs) => trs.map((tr) => tr.innerText.replace(/\s+/g, ' ').trim()));
  check('email_domains', { created, again, invalid, question, rows });

  // The domain's mailboxes: the two addresses its mail had, switched off and on in place.
  await Promise.all([page.waitForNavigation(), page.click(`${sectionOf('email_domains')} tr[data-kv-domain="newco.example"] a`)]);
  await page.waitForSelector('tr[data-kv-mailbox]');
  const mailboxes = await page.locator('tr[data-kv-mailbox]').evaluateAll((trs) => trs.map((tr) => tr.dataset.kvMailbox));
  await page.click('tr[data-kv-mailbox="bob@newco.example"] [data-kv-mailbox-toggle]');
  await page.waitForSelector('tr[data-kv-mailbox="bob@newco.example"][data-kv-active="0"]');
  const countsAfter = await text('[data-kv-mailbox-counts]');
  await audit('mailboxes-1280');
  await page.reload({ waitUntil: 'networkidle' });
  await page.waitForSelector('tr[data-kv-mailbox]');
  const bobAfterReload = await page.getAttribute('tr[data-kv-mailbox="bob@newco.example"]', 'data-kv-active');
  // Ticked ones together: both on again.
  await page.check('[data-kv-tick-all]');
  await page.click('[data-kv-bulk-action="activate"]');
  await page.waitForSelector('tr[data-kv-mailbox="bob@newco.example"][data-kv-active="1"]');
  check('mailboxes', { mailboxes, countsAfter, bobAfterReload, countsEnd: await text('[data-kv-mailbox-counts]') });
  await page.setViewportSize({ width: 390, height: 860 });
  await audit('mailboxes-390');
  await page.setViewportSize({ width: 1280, height: 900 });

  // ---- SMTP listener ---------------------------------------------------------------------------
  step = 'SMTP listener';
  await openTab('smtp_listener');
  await page.check('#smtpd-auth');
  await page.fill('#smtpd-user', '');
  const noCredentials = await submit('smtp_listener', 'form');
  await page.click('[data-kv-gen-credentials]');
  await page.waitForFunction(() => document.querySelector('#smtpd-password').value.length === 32);
  const user = await value('#smtpd-user');
  const generated = await value('#smtpd-password');
  await page.check('#smtpd-auth');
  await page.check('#smtpd-allowed-only');
  await page.check('#smtpd-force-secure');
  const smtpSaved = await submit('smtp_listener', 'form');
  await page.reload({ waitUntil: 'networkidle' });
  await page.waitForSelector(sectionOf('smtp_listener'));
  const afterReload = {
    auth: await checked('#smtpd-auth'),
    allowed: await checked('#smtpd-allowed-only'),
    secure: await checked('#smtpd-force-secure'),
    user: await value('#smtpd-user'),
    password: await value('#smtpd-password'),
    help: await text('#smtpd-password-help'),
    html: (await page.content()).includes(generated),
  };
  // Secure connections off again, so that the suite's plain sessions reach MAIL.
  await page.uncheck('#smtpd-force-secure');
  await submit('smtp_listener', 'form');
  await audit('smtp_listener-1280');
  check('smtp_listener', { noCredentials, user, password: generated, smtpSaved, afterReload,
                           secureAtEnd: await checked('#smtpd-force-secure') });

  // ---- Allowed mail servers -------------------------------------------------------------------
  step = 'Allowed mail servers';
  await openTab('smtp_whitelists');
  await page.fill('#new-whitelist-ip', '127.0.0.3');
  const allowed = await submit('smtp_whitelists', 'form');
  await page.fill('#new-whitelist-ip', '127.0.0.3');
  const allowedAgain = await submit('smtp_whitelists', 'form');
  await page.fill('#new-whitelist-ip', '999.1.1.1');
  const badIP = await submit('smtp_whitelists', 'form');
  await page.fill('#new-whitelist-ip', '127.0.0.9');
  await submit('smtp_whitelists', 'form');
  await confirmed(`${sectionOf('smtp_whitelists')} li:has(code:text-is("127.0.0.9")) button`);
  await page.reload({ waitUntil: 'networkidle' });
  await page.waitForSelector(sectionOf('smtp_whitelists'));
  await audit('smtp_whitelists-1280');
  check('smtp_whitelists', {
    allowed, allowedAgain, badIP,
    listed: await page.locator(`${sectionOf('smtp_whitelists')} li code`).allInnerTexts(),
    state: await text(`${sectionOf('smtp_whitelists')} .kv-current`),
  });

  // ---- Certificate --------------------------------------------------------------------------
  step = 'Certificate';
  await openTab('ssl_cert');
  const certBefore = await text(`${sectionOf('ssl_cert')} .kv-cert-details`);
  const upload = 'form[data-kv-cert-upload]';
  await page.setInputFiles('#ssl-cert-file', files.cert);
  await page.setInputFiles('#ssl-key-file', files.wrong_key);
  const mismatch = await submit('ssl_cert', upload);
  await page.setInputFiles('#ssl-cert-file', files.cert);
  await page.setInputFiles('#ssl-key-file', files.key);
  const installed = await submit('ssl_cert', upload);
  await page.fill('#cert-domain', '127.0.0.1');
  const badCertDomain = await submit('ssl_cert', 'form[hx-post$="/settings/ssr/ssl_cert"]');
  await page.fill('#cert-domain', 'Auto.Example.Test');
  const certDomain = await submit('ssl_cert', 'form[hx-post$="/settings/ssr/ssl_cert"]');
  const shownDomain = await text(`${sectionOf('ssl_cert')} .kv-current code`);
  await confirmed(`${sectionOf('ssl_cert')} .kv-current button`);
  await page.reload({ waitUntil: 'networkidle' });
  await page.waitForSelector(sectionOf('ssl_cert'));
  await audit('ssl_cert-1280');
  check('ssl_cert', {
    certBefore, mismatch, installed, badCertDomain, certDomain, shownDomain,
    certAfter: await text(`${sectionOf('ssl_cert')} .kv-cert-details`),
    domainLeft: await page.locator(`${sectionOf('ssl_cert')} .kv-current`).count(),
    keyShown: (await page.content()).includes(fs.readFileSync(files.key, 'utf8').split('\n')[1]),
  });

  // ---- Retention ------------------------------------------------------------------------------
  step = 'Retention';
  await openTab('retention');
  await page.fill('#retention-years', '12');
  const retention = await submit('retention', 'form');
  await page.reload({ waitUntil: 'networkidle' });
  await page.waitForSelector(sectionOf('retention'));
  await audit('retention-1280');
  check('retention', { retention, years: await value('#retention-years'),
                       shown: await text('[data-kv-retention]') });

  // ---- Branding --------------------------------------------------------------------------------
  step = 'Branding';
  await openTab('branding');
  await page.fill('#brand-website', 'javascript:alert(1)');
  const badLink = await submit('branding', 'form');
  await page.setInputFiles('#brand-logo', files.fake_png);
  const fakeLogo = await submit('branding', 'form');
  await page.setInputFiles('#brand-logo', files.big_logo);
  const bigLogo = await submit('branding', 'form');
  await page.setInputFiles('#brand-favicon', files.big_favicon);
  const bigFavicon = await submit('branding', 'form');
  await page.fill('#brand-short-name', 'Acme Archive');
  await page.fill('#brand-full-name', 'Acme Mail Archive');
  await page.fill('#brand-website', 'https://acme.example.test/');
  await page.setInputFiles('#brand-logo', files.logo);
  await page.setInputFiles('#brand-favicon', files.favicon);
  const branded = await submit('branding', 'form');
  const badBefore = seen.bad.length;
  await page.reload({ waitUntil: 'networkidle' });
  await page.waitForSelector(sectionOf('branding'));
  const logoOk = await page.evaluate(() => {
    const img = document.querySelector('.kv-brand-logo');
    return img.complete && img.naturalWidth > 0 ? img.getAttribute('src') : '';
  });
  await audit('branding-1280');
  check('branding', {
    badLink, fakeLogo, bigLogo, bigFavicon, branded,
    short: await value('#brand-short-name'),
    full: await value('#brand-full-name'),
    website: await value('#brand-website'),
    topbar: await text('.kv-brand-name'),
    footer: await page.getAttribute('.kv-footer a[rel=noopener]', 'href'),
    logoOk,
    favicon: await page.getAttribute('link[rel=icon]', 'href'),
    bad: seen.bad.slice(badBefore),
  });

  // ---- Sections built elsewhere and the API tokens --------------------------------------------
  step = 'Sections built elsewhere and the API tokens';
  const later = {};
  for (const key of [...LATER, 'api_tokens']) {
    await page.goto(`${base}/settings?nav=${key}`, { waitUntil: 'networkidle' });
    await page.waitForSelector(`#pane-${key} section, #pane-${key} .kv-pane-failed`);
    later[key] = {
      section: await page.locator(`#pane-${key} section`).count(),
      failed: await page.locator(`#pane-${key} .kv-pane-failed`).allInnerTexts(),
      notices: await page.locator('#kv-notices .kv-notice-text').allInnerTexts(),
    };
    await audit(`${key}-1280`);
  }
  check('later', later);

  // ---- Phone ------------------------------------------------------------------------------------
  step = 'Phone';
  const phone = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 390, height: 860 } });
  const small = await phone.newPage();
  const smallSeen = watch(small, origin);
  await signIn(small, base, 'admin', password);
  reset(smallSeen);
  recordConsole(small);
  await small.goto(`${base}/settings?nav=email_domains`, { waitUntil: 'networkidle' });
  await small.waitForSelector(sectionOf('email_domains'));
  const tabsVisible = await small.isVisible('[role=tablist]');
  const selectVisible = await small.isVisible('#settings-section');
  report.axe['email_domains-390'] = await axe(small);
  await small.screenshot({ path: path.join(artefacts, 'email_domains-390.png'), fullPage: true });
  await small.selectOption('#settings-section', 'smtp_listener');
  await small.waitForSelector(sectionOf('smtp_listener'));
  report.axe['smtp_listener-390'] = await axe(small);
  await small.screenshot({ path: path.join(artefacts, 'smtp_listener-390.png'), fullPage: true });
  for (const key of ['ssl_cert', 'branding', 'archiving_address']) {
    await small.selectOption('#settings-section', key);
    await small.waitForSelector(sectionOf(key));
    report.axe[`${key}-390`] = await axe(small);
    await small.screenshot({ path: path.join(artefacts, `${key}-390.png`), fullPage: true });
  }
  const overflow = await small.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
  check('phone', { tabsVisible, selectVisible, url: small.url(), overflow,
                   console: [...smallSeen.console], failed: [...smallSeen.failed] });

  // What the whole walk met besides the expected refusals of sections still to come.
  report.bad = [...seen.bad, ...smallSeen.bad];
  report.failed = [...seen.failed, ...smallSeen.failed];
  report.offsite = [...seen.offsite, ...smallSeen.offsite];
  report.dialogs = [...seen.dialogs, ...smallSeen.dialogs];
} catch (err) {
  report.problems.push(String(err && err.stack || err));
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(report));
