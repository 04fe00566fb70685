// Drives the dashboard, wallet and explorer pages in headless Chromium for ui_browser_test.cpp.
// Reads one JSON request on stdin:
//   {"dashboard", "explorer", "gateway_dashboard", "gateway_explorer": base URLs,
//    "node_program", "home": to run one more `send`, "recipient": its recipient and the wallet's,
//    "shots": folder for screenshots, "chromium": the browser program}
// and prints one JSON report: what each page showed and when, the wallet's transfer, and every
// console error, page error and content-security-policy violation seen.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const req = JSON.parse(readFileSync(0, 'utf8'));
const report = { steps: [], problems: [] };
const step = (name, data) => report.steps.push({ name, ...data });
const DEADLINE = 60000;

async function json(url) {
  const r = await fetch(url, { headers: { Accept: 'application/json' } });
  if (!r.ok) throw new Error(url + ' answered ' + r.status);
  return r.json();
}
const dashHead = async (base) => {
  const b = await json(base + '/api/blocks?limit=1');
  return { height: b.total, hash: b.items[0] ? b.items[0].hash : null };
};

// Chromium with the flags that work in a container, on a profile of its own.
const profile = mkdtempSync(join(tmpdir(), 'kelvarin-ui-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: req.chromium || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
  viewport: { width: 1360, height: 900 },
  locale: 'en-US',
});
// Every violation of the page's policy is recorded by the page itself as well as in the console.
await context.addInitScript(() => {
  window.__csp = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    window.__csp.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample }));
});

function watch(page, label) {
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    report.problems.push({ page: label, console: m.text() });
  });
  page.on('pageerror', (e) => report.problems.push({ page: label, pageerror: String(e) }));
}

// The gateway takes a POST's client address from the internet-facing front before it, which
// names the visitor in X-Zuq-Client-IP; the browser plays both here.
const VISITOR = '198.51.100.23';

async function newPage(label, viaGateway = false) {
  const page = await context.newPage();
  if (viaGateway) await page.setExtraHTTPHeaders({ 'X-Zuq-Client-IP': VISITOR });
  watch(page, label);
  return page;
}

async function cspOf(page, label) {
  const seen = await page.evaluate(() => window.__csp || []);
  for (const v of seen) report.problems.push({ page: label, csp: v });
}

const text = (page, sel) => page.locator(sel).first().textContent({ timeout: DEADLINE });
async function waitText(page, sel, want, timeout = DEADLINE) {
  await page.waitForFunction(([s, w]) => {
    const n = document.querySelector(s);
    return n && n.textContent.replace(/,/g, '').includes(w);
  }, [sel, String(want)], { timeout, polling: 100 });
}

// Signs and sends `amount` to the recipient in a wallet page; the result line and the committed hash.
async function transferFrom(page, amount) {
  await page.fill('#send-to', req.recipient);
  await page.fill('#send-amount', String(amount));
  await page.click('#send-go');
  await page.locator('#send-result.ok, #send-result.bad').first().waitFor({ timeout: DEADLINE });
  const transfer = await page.locator('#send-result #committed-tx').getAttribute('data-hash', { timeout: 1000 }).catch(() => null);
  return { send: await text(page, '#send-result'), transfer };
}

const shot = (page, name) => page.screenshot({ path: join(req.shots, name + '.png'), fullPage: true });

try {
  // ---- dashboard "/" and explorer "/": the head within 5 s ----
  let head = await dashHead(req.dashboard);
  const dash = await newPage('dashboard /');
  let t0 = Date.now();
  await dash.goto(req.dashboard + '/', { waitUntil: 'domcontentloaded' });
  await waitText(dash, '#ov-height', head.height, 5000);
  await waitText(dash, '#ov-head', head.hash, 5000);
  step('dashboard_head', { height: head.height, hash: head.hash, ms: Date.now() - t0 });

  const expl = await newPage('explorer /');
  // The explorer indexes on its own clock: wait until its index has the head the dashboard shows.
  for (const until = Date.now() + DEADLINE; ;) {
    const s = await json(req.explorer + '/api/stats');
    if (s.height === head.height) break;
    if (Date.now() > until) throw new Error('explorer index stayed at ' + s.height);
    await new Promise((r) => setTimeout(r, 100));
  }
  t0 = Date.now();
  await expl.goto(req.explorer + '/', { waitUntil: 'domcontentloaded' });
  await waitText(expl, '#ex-height', head.height, 5000);
  await waitText(expl, '#ex-head', head.hash, 5000);
  step('explorer_head', { height: head.height, hash: head.hash, ms: Date.now() - t0 });
  await shot(dash, 'dashboard-overview');
  await shot(expl, 'explorer-home');

  // ---- one more send: both pages follow without a reload ----
  await dash.evaluate(() => { window.__same_document = true; });
  await expl.evaluate(() => { window.__same_document = true; });
  execFileSync(req.node_program, ['send', '--to', req.recipient, '--amount', '1', '--home', req.home], { stdio: 'pipe' });
  const after = await dashHead(req.dashboard);
  t0 = Date.now();
  await waitText(dash, '#ov-height', after.height);
  await waitText(dash, '#ov-head', after.hash);
  const dashMs = Date.now() - t0;
  await waitText(expl, '#ex-height', after.height);
  await waitText(expl, '#ex-head', after.hash);
  step('after_send', {
    height: after.height, hash: after.hash, dashboard_ms: dashMs, explorer_ms: Date.now() - t0,
    dashboard_reloaded: !(await dash.evaluate(() => window.__same_document === true)),
    explorer_reloaded: !(await expl.evaluate(() => window.__same_document === true)),
  });
  await shot(dash, 'dashboard-overview-after-send');
  await shot(expl, 'explorer-home-after-send');

  // ---- the sent transaction in both: the dashboard re-checks its inclusion proof ----
  const latest = await json(req.dashboard + '/api/transactions?limit=1');
  const txHash = latest.items[0].hash;
  await dash.goto(req.dashboard + '/#/tx/' + txHash);
  await dash.locator('#tx-proof-check .badge').waitFor({ timeout: DEADLINE });
  step('dashboard_tx', {
    hash: txHash,
    proof_badge: await text(dash, '#tx-proof-check .badge'),
    hash_badge: await text(dash, '#tx-hash-check .badge'),
    proof_text: await text(dash, '#tx-proof-check'),
  });
  await shot(dash, 'dashboard-tx');
  await expl.goto(req.explorer + '/#/tx/' + txHash);
  await expl.locator('dl.kv').first().waitFor({ timeout: DEADLINE });
  await shot(expl, 'explorer-tx');
  await expl.goto(req.explorer + '/#/address/' + req.recipient);
  await expl.locator('#ex-balance').waitFor({ timeout: DEADLINE });
  step('explorer_address', { balance: await text(expl, '#ex-balance') });
  await shot(expl, 'explorer-address');

  // ---- every other dashboard view draws without an error box ----
  const views = ['blocks', 'txs', 'block/' + after.height, 'account/' + req.recipient, 'search/' + after.height,
    'staking', 'amm', 'contracts', 'shards', 'shielded', 'network'];
  const drawn = {};
  for (const v of views) {
    await dash.goto(req.dashboard + '/#/' + v);
    await dash.waitForFunction(() => {
      const n = document.getElementById('view');
      return n && !/^(Loading…)?$/.test(n.textContent.trim());
    }, null, { timeout: DEADLINE, polling: 100 });
    const error = await dash.locator('#view .error').allTextContents();
    drawn[v] = error.length ? error.join(' | ') : 'ok';
    await shot(dash, 'dashboard-' + v.split('/')[0]);
  }
  step('dashboard_views', { drawn });

  // The page texts follow the language chosen in the page, without a reload.
  await dash.goto(req.dashboard + '/#/');
  await dash.selectOption('#lang-select', 'ja');
  await waitText(dash, '#mainnav a[data-nav="overview"]', '概要');
  await waitText(dash, '#view h2', '最新ブロック');
  await shot(dash, 'dashboard-overview-ja');
  await dash.selectOption('#lang-select', 'en');
  await waitText(dash, '#mainnav a[data-nav="overview"]', 'Overview');
  await cspOf(dash, 'dashboard');
  await cspOf(expl, 'explorer');

  // ---- the wallet page: key, faucet, signed transfer ----
  const dapp = await newPage('dapp');
  await dapp.goto(req.dashboard + '/dapp');
  await dapp.click('#key-new');
  await dapp.waitForFunction(() => /^kelv1[0-9a-f]{40}$/.test(document.getElementById('wallet-address').textContent), null, { timeout: DEADLINE });
  const address = (await text(dapp, '#wallet-address')).trim();
  await dapp.click('#faucet-claim');
  await dapp.locator('#zuq-browser-faucet-result.ok, #zuq-browser-faucet-result.bad').first().waitFor({ timeout: DEADLINE });
  if (await dapp.locator('#zuq-browser-faucet-result.bad').count())
    throw new Error('faucet claim refused: ' + (await text(dapp, '#zuq-browser-faucet-result')));
  await waitText(dapp, '#wallet-balance', '10');
  const claimed = await text(dapp, '#zuq-browser-faucet-result');
  const { send: sendText, transfer } = await transferFrom(dapp, 3);
  await waitText(dapp, '#wallet-balance', '6');
  const seed = (await dapp.locator('#wallet-seed').textContent()).trim();
  step('dapp', { address, claimed, send: sendText, transfer, balance: await text(dapp, '#wallet-balance') });
  await shot(dapp, 'dapp');
  await cspOf(dapp, 'dapp');

  // ---- the same pages through the public gateway ----
  const gd = await newPage('gateway dashboard', true);
  head = await dashHead(req.dashboard);
  await gd.goto(req.gateway_dashboard + '/');
  await waitText(gd, '#ov-height', head.height);
  await waitText(gd, '#ov-head', head.hash);
  await shot(gd, 'gateway-dashboard');
  await gd.goto(req.gateway_dashboard + '/#/tx/' + txHash);
  await gd.locator('#tx-proof-check .badge').waitFor({ timeout: DEADLINE });
  const gatewayProof = await text(gd, '#tx-proof-check .badge');
  await cspOf(gd, 'gateway dashboard');
  // The wallet page through the gateway: the same key imported, one more transfer relayed.
  const gdapp = await newPage('gateway dapp', true);
  await gdapp.goto(req.gateway_dashboard + '/dapp');
  await gdapp.click('#view-key details.sub summary');
  await gdapp.fill('#key-import-text', seed);
  await gdapp.click('#key-import');
  await waitText(gdapp, '#wallet-address', address);
  await waitText(gdapp, '#wallet-balance', '6');
  step('gateway_dapp', { address: await text(gdapp, '#wallet-address'), ...(await transferFrom(gdapp, 2)) });
  await shot(gdapp, 'gateway-dapp');
  await cspOf(gdapp, 'gateway dapp');
  head = await dashHead(req.dashboard);
  for (const until = Date.now() + DEADLINE; ;) {
    const s = await json(req.explorer + '/api/stats');
    if (s.height === head.height) break;
    if (Date.now() > until) throw new Error('explorer index stayed at ' + s.height);
    await new Promise((r) => setTimeout(r, 100));
  }
  const ge = await newPage('gateway explorer', true);
  await ge.goto(req.gateway_explorer + '/');
  await waitText(ge, '#ex-height', head.height);
  await waitText(ge, '#ex-head', head.hash);
  await shot(ge, 'gateway-explorer');
  await cspOf(ge, 'gateway explorer');
  step('gateway', { height: head.height, hash: head.hash, proof_badge: gatewayProof });
} catch (e) {
  report.failure = String(e && e.stack ? e.stack : e);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
process.stdout.write(JSON.stringify(report));
