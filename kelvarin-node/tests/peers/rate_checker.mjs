// Outside measure of a devnet's finalised rate. Watches one validator's height over its HTTP API
// (plain or mutual TLS, loopback only), reads every new block page by page, and checks each
// one independently of the node program: the block hash over the canonical header, the parent
// link, every vote of its certificate against the genesis committee, and a sample of the
// transaction signatures (ML-DSA-65 through @noble/post-quantum).
//
//   node rate_checker.mjs --home <devnet home> [--node 0] [--seconds N] [--after-blocks K]
//                         [--idle S] [--from H] [--wait W] [--sample-every M] [--workers W]
//                         [--per-second] [--ready FILE]
//
// The window opens when the K-th new block after the start is seen (K = 0: at the first new
// block) and lasts N seconds, or, without --seconds, until the chain has not grown for S
// seconds (default 5). A block counts in the window second in which it was first seen.
// With --from H the blocks above height H that are already final are checked too (they are
// in no window). --ready names a file written once the start height is known. The checker
// gives up waiting for a first new block after W seconds (default 300).
// Prints one JSON line: the rate over the window, per 10 s bucket and what was checked; exits
// 1 when any check fails, 2 on a usage or connection error.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createHash } from 'node:crypto';
import http from 'node:http';
import https from 'node:https';
import { Worker, isMainThread, parentPort } from 'node:worker_threads';
import { availableParallelism } from 'node:os';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const ML_DSA_65 = 'ML-DSA-65';
const ML_DSA_65_KEY_BYTES = 1952;
const TX_TAG = { v1: 'KELVARIN/DEVNET/TX/V1', v2: 'KELVARIN/DEVNET/TX/V2' };
const BFT_TAG = 'KELVARIN/BFT-DEVNET/V1';
const BLOCK_VOTE_TAG = 'KELVARIN/DEVNET/BLOCK-VOTE/V1';
const PAGE_MAX = 8;
const BUCKET_SECONDS = 10;

// ---- canonical text: keys in byte order, no white space, strings escaped ASCII-only ----------
// Integers beyond 2^53 are kept as their digits (see parseExact), so they are written back as read.
class BigDigits {
  constructor(text) { this.text = text; }
}
const escapeNonAscii = (s) => s.replace(/[\u007f-\uffff]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
function canonical(v) {
  if (v instanceof BigDigits) return v.text;
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  if (v !== null && typeof v === 'object') {
    const keys = Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    return '{' + keys.map((k) => escapeNonAscii(JSON.stringify(k)) + ':' + canonical(v[k])).join(',') + '}';
  }
  if (typeof v === 'number' && !Number.isInteger(v)) throw new Error('fractional number in a block');
  if (typeof v === 'string') return escapeNonAscii(JSON.stringify(v));
  return JSON.stringify(v);
}
const BIG_MARK = '\u0000big:';
// JSON.parse, except that integers of 16 digits or more stay exact.
function parseExact(text) {
  const marked = text.replace(/("(?:[^"\\]|\\.)*")|(-?\d{16,})(?![.eE\d])/g, (m, str, big) =>
    big ? JSON.stringify(BIG_MARK + big) : m);
  if (marked === text) return JSON.parse(text);
  return JSON.parse(marked, (k, v) => (typeof v === 'string' && v.startsWith(BIG_MARK) ? new BigDigits(v.slice(BIG_MARK.length)) : v));
}
const sha3hex = (bytes) => createHash('sha3-256').update(bytes).digest('hex');
const tagged = (tag, body) => Buffer.concat([Buffer.from(tag), Buffer.from([0]), Buffer.from(body)]);

// Raw ML-DSA-65 key from the chain's key text (hex of the SubjectPublicKeyInfo PEM).
function rawKey(hexPem) {
  const pem = Buffer.from(hexPem, 'hex').toString('latin1');
  const der = Buffer.from(pem.replace(/-----[A-Z ]+-----|\s/g, ''), 'base64');
  if (der.length < ML_DSA_65_KEY_BYTES) throw new Error('public key too short');
  return new Uint8Array(der.subarray(der.length - ML_DSA_65_KEY_BYTES));
}
const keyCache = new Map();
function verifySig(algorithm, hexPem, message, signatureHex) {
  if (algorithm !== ML_DSA_65) throw new Error(`unsupported algorithm ${algorithm}`);
  let key = keyCache.get(hexPem);
  if (!key) keyCache.set(hexPem, (key = rawKey(hexPem)));
  return ml_dsa65.verify(new Uint8Array(Buffer.from(signatureHex, 'hex')), new Uint8Array(message), key);
}
const addressOf = (algorithm, hexPem) =>
  'kelv1' + sha3hex(Buffer.concat([Buffer.from(algorithm + ':'), Buffer.from(hexPem, 'hex')])).slice(0, 40);

// ---- worker: checks one page of blocks ----------------------------------------------------------
function checkVotes(votes, committee, message, what) {
  if (!Array.isArray(votes)) throw new Error(`${what}: votes are not a list`);
  const seen = new Set();
  for (const v of votes) {
    const id = `${v.algorithm}\u0000${v.public_key}`;
    if (!committee.has(id)) throw new Error(`${what}: vote from outside the committee`);
    if (seen.has(id)) throw new Error(`${what}: duplicate vote`);
    seen.add(id);
    if (!verifySig(v.algorithm, v.public_key, message, v.signature)) throw new Error(`${what}: vote signature invalid`);
  }
  // Equal weights: more than two thirds of the committee.
  if (seen.size <= Math.floor((2 * committee.size) / 3)) throw new Error(`${what}: no quorum (${seen.size})`);
  return seen.size;
}

function checkPage(job) {
  const { text, committee: committeeList, genesis, format, sampleEvery, keys } = job;
  const committee = new Set(committeeList);
  const known = new Map(keys);
  const page = parseExact(text);
  const out = { blocks: [], votes: 0, txSigs: 0, deferred: [], learned: [] };
  for (const block of page.blocks) {
    const header = { ...block };
    delete header.hash;
    delete header.certificate;
    const height = typeof block.height === 'number' ? block.height : -1;
    if (sha3hex(Buffer.from(canonical(header))) !== block.hash) throw new Error(`block ${height}: hash mismatch`);
    const txs = Array.isArray(block.transactions) ? block.transactions : [];
    txs.forEach((tx, i) => {
      const auth = tx && tx.auth;
      if (!auth) return;
      if (format === 'v2' && auth.public_key) {
        const address = addressOf(auth.algorithm, auth.public_key);
        if (address === tx.sender) {
          known.set(tx.sender, [auth.algorithm, auth.public_key]);
          out.learned.push([tx.sender, [auth.algorithm, auth.public_key]]);
        }
      }
      if (i % sampleEvery !== 0) return;
      const body = { ...tx };
      delete body.auth;
      const message = tagged(TX_TAG[format], canonical(body));
      let algorithm = auth.algorithm;
      let key = auth.public_key;
      if (format === 'v2' && !key) {
        const entry = known.get(tx.sender);
        if (!entry) {
          out.deferred.push({ height, sender: tx.sender, message: message.toString('latin1'), signature: auth.signature });
          return;
        }
        [algorithm, key] = entry;
      }
      if (format === 'v1' && addressOf(algorithm, key) !== tx.sender) throw new Error(`block ${height}: sender is not the key's address`);
      if (!verifySig(algorithm, key, message, auth.signature)) throw new Error(`block ${height}: transaction ${i} signature invalid`);
      out.txSigs += 1;
    });
    const cert = block.certificate;
    if (Array.isArray(cert)) {
      out.votes += checkVotes(cert, committee, tagged(BLOCK_VOTE_TAG, block.hash), `block ${height} votes`);
    } else if (cert && cert.mode === 'bft-v1') {
      for (const phase of ['prevote', 'precommit']) {
        const body = canonical({ block_hash: block.hash, genesis, height, phase, round: cert.round });
        out.votes += checkVotes(cert[phase + 's'], committee, tagged(BFT_TAG, body), `block ${height} ${phase}s`);
      }
    } else {
      throw new Error(`block ${height}: no certificate`);
    }
    out.blocks.push({ height, hash: block.hash, parent: block.parent_hash, txs: txs.length });
  }
  return out;
}

function checkDeferred(job) {
  const known = new Map(job.keys);
  for (const d of job.items) {
    const entry = known.get(d.sender);
    if (!entry) throw new Error(`block ${d.height}: no key known for sender ${d.sender}`);
    if (!verifySig(entry[0], entry[1], Buffer.from(d.message, 'latin1'), d.signature))
      throw new Error(`block ${d.height}: transaction signature invalid`);
  }
  return { txSigs: job.items.length };
}

if (!isMainThread) {
  parentPort.on('message', (job) => {
    try {
      parentPort.postMessage({ id: job.id, ok: job.kind === 'page' ? checkPage(job) : checkDeferred(job) });
    } catch (e) {
      parentPort.postMessage({ id: job.id, error: String(e.message || e) });
    }
  });
} else {
  main().catch((e) => {
    process.stderr.write(`rate checker: ${e.message || e}\n`);
    process.exit(2);
  });
}

// ---- main thread ---------------------------------------------------------------------------------
function parseArgs(argv) {
  const o = { node: 0, seconds: 0, afterBlocks: 0, idle: 5, sampleEvery: 10, workers: 0, perSecond: false, from: null, wait: 300 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    const num = () => {
      const v = Number(next());
      if (!Number.isFinite(v) || v < 0) throw new Error(`${a} needs a non-negative number`);
      return v;
    };
    if (a === '--home') o.home = next();
    else if (a === '--node') o.node = num();
    else if (a === '--seconds') o.seconds = num();
    else if (a === '--after-blocks') o.afterBlocks = num();
    else if (a === '--idle') o.idle = num();
    else if (a === '--from') o.from = Math.floor(num());
    else if (a === '--wait') o.wait = num();
    else if (a === '--ready') o.ready = next();
    else if (a === '--sample-every') o.sampleEvery = Math.max(1, num());
    else if (a === '--workers') o.workers = num();
    else if (a === '--per-second') o.perSecond = true;
    else throw new Error(`unknown option ${a}`);
  }
  if (!o.home) throw new Error('--home is required');
  return o;
}

function isLoopback(host) {
  return host === 'localhost' || host === '::1' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

function client(home, network, node) {
  const host = Array.isArray(network.peer_hosts) && typeof network.peer_hosts[node] === 'string' ? network.peer_hosts[node] : '127.0.0.1';
  if (!isLoopback(host)) throw new Error(`refusing a non-loopback validator host ${host}`);
  const port = (network.base_port ?? 18711) + node;
  const secure = network.transport === 'mtls';
  const tls = secure
    ? {
        ca: readFileSync(join(home, 'tls', 'ca.pem')),
        cert: readFileSync(join(home, 'tls', 'cli.pem')),
        key: readFileSync(join(home, 'tls', 'cli.key')),
        checkServerIdentity: () => undefined, // the devnet CA alone vouches for its nodes
      }
    : {};
  const agent = secure ? new https.Agent({ keepAlive: true, maxSockets: 2, ...tls }) : new http.Agent({ keepAlive: true, maxSockets: 2 });
  const lib = secure ? https : http;
  const once = (path) =>
    new Promise((resolve, reject) => {
      const req = lib.request({ host, port, path, method: 'GET', agent, timeout: 60000 }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('latin1') }));
        res.on('error', reject);
      });
      req.on('timeout', () => req.destroy(new Error(`GET ${path} timed out`)));
      req.on('error', reject);
      req.end();
    });
  // A kept-alive connection the validator closed meanwhile fails the next request on it: the
  // request is sent again on a fresh connection, a few times at most.
  return async (path) => {
    for (let attempt = 1; ; attempt++) {
      try {
        return await once(path);
      } catch (e) {
        if (attempt >= 4 || !['ECONNRESET', 'EPIPE', 'ECONNREFUSED'].includes(e.code)) throw e;
        await sleep(50 * attempt);
      }
    }
  };
}

class Pool {
  constructor(n) {
    this.workers = [];
    this.idle = [];
    this.queue = [];
    this.pending = new Map();
    this.nextId = 0;
    for (let i = 0; i < n; i++) {
      const w = new Worker(new URL(import.meta.url));
      w.on('message', (m) => {
        const p = this.pending.get(m.id);
        this.pending.delete(m.id);
        this.idle.push(w);
        this.pump();
        if (m.error) p.reject(new Error(m.error));
        else p.resolve(m.ok);
      });
      w.on('error', (e) => {
        for (const p of this.pending.values()) p.reject(e);
      });
      this.workers.push(w);
      this.idle.push(w);
    }
  }
  run(job) {
    return new Promise((resolve, reject) => {
      this.queue.push({ job: { ...job, id: this.nextId++ }, resolve, reject });
      this.pump();
    });
  }
  pump() {
    while (this.idle.length && this.queue.length) {
      const { job, resolve, reject } = this.queue.shift();
      this.pending.set(job.id, { resolve, reject });
      this.idle.pop().postMessage(job);
    }
  }
  close() {
    for (const w of this.workers) w.terminate();
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => Number(process.hrtime.bigint()) / 1e9;

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const network = JSON.parse(readFileSync(join(o.home, 'network.json'), 'utf8'));
  const get = client(o.home, network, o.node);
  const getJson = async (path) => {
    const r = await get(path);
    if (r.status !== 200) throw Object.assign(new Error(`GET ${path}: HTTP ${r.status} ${r.text.slice(0, 200)}`), { status: r.status, body: r.text });
    return r;
  };

  const summary = parseExact((await getJson('/chain/summary')).text);
  const genesis = summary.genesis || {};
  const genesisHash = genesis.hash;
  const state = summary.state || {};
  const format = state.tx_format === 'slim-v2' ? 'v2' : 'v1';
  const committee = (Array.isArray(genesis.validator_set) ? genesis.validator_set : [])
    .filter((v) => v && typeof v.algorithm === 'string' && typeof v.public_key === 'string')
    .map((v) => `${v.algorithm}\u0000${v.public_key}`);
  const keys = new Map();
  for (const [addr, v] of Object.entries(state.keys || {}))
    if (v && typeof v.algorithm === 'string' && typeof v.public_key === 'string') keys.set(addr, [v.algorithm, v.public_key]);

  const startHeight = summary.height;
  const baseHeight = o.from === null ? startHeight : Math.min(o.from, startHeight);
  // The parent of the first block checked: the genesis, or the block at the base height.
  let parentHash = genesisHash;
  if (baseHeight > 0) {
    const page = parseExact((await getJson(`/chain/blocks/${baseHeight - 1}/1`)).text);
    parentHash = page.blocks[0].hash;
  }
  const seenAt = new Map(); // height -> time first seen
  const started = now();
  let lastGrowth = null;
  let windowStart = null;
  let windowEnd = null;
  let observed = startHeight;
  const windowBase = startHeight;
  if (o.ready) writeFileSync(o.ready, `${startHeight}\n`);
  const status = async () => JSON.parse((await getJson('/status')).text);

  // Watches the height until the window is over.
  const watch = (async () => {
    for (;;) {
      const st = await status();
      const t = now();
      const h = Number(st.height);
      if (h > observed) {
        for (let x = observed + 1; x <= h; x++) seenAt.set(x, t);
        observed = h;
        lastGrowth = t;
        if (windowStart === null && h >= windowBase + Math.max(1, o.afterBlocks)) {
          windowStart = o.afterBlocks === 0 ? t - 1e-6 : t;
          if (o.seconds > 0) windowEnd = windowStart + o.seconds;
        }
      }
      if (windowEnd !== null && t >= windowEnd) return;
      if (windowStart === null && t - started >= o.wait) return; // the chain never grew
      if (o.seconds === 0 && t - (lastGrowth ?? started) >= o.idle) {
        if (windowStart !== null) windowEnd = lastGrowth;
        return;
      }
      await sleep(50);
    }
  })();

  const pool = new Pool(o.workers || Math.max(1, Math.min(8, Math.floor(availableParallelism() / 2))));
  const results = new Map(); // height -> {hash, parent, txs}
  const deferred = [];
  let votes = 0;
  let txSigs = 0;
  let failure = null;
  const inFlight = [];
  let fetched = baseHeight; // blocks read so far (the next page starts at this index)
  let watching = true;
  watch.finally(() => (watching = false)).catch(() => {}); // its failure is read below

  while (!failure && (watching || fetched < observed)) {
    if (fetched >= observed) {
      await sleep(20);
      continue;
    }
    let count = Math.min(PAGE_MAX, observed - fetched);
    let r;
    for (;;) {
      r = await get(`/chain/blocks/${fetched}/${count}`);
      if (r.status === 400 && r.text.includes('exceeds bounded response') && count > 1) {
        count = Math.max(1, Math.floor(count / 2));
        continue;
      }
      break;
    }
    if (r.status !== 200) throw new Error(`GET /chain/blocks/${fetched}/${count}: HTTP ${r.status} ${r.text.slice(0, 200)}`);
    const from = fetched;
    fetched += count;
    const task = pool
      .run({ kind: 'page', text: r.text, committee, genesis: genesisHash, format, sampleEvery: o.sampleEvery, keys: [...keys] })
      .then((res) => {
        res.blocks.forEach((b) => results.set(b.height, b));
        for (const [addr, k] of res.learned) keys.set(addr, k);
        deferred.push(...res.deferred);
        votes += res.votes;
        txSigs += res.txSigs;
        if (res.blocks.length !== count || res.blocks[0]?.height !== from + 1) failure = failure || `page from ${from} held the wrong blocks`;
      })
      .catch((e) => (failure = failure || e.message));
    inFlight.push(task);
    if (inFlight.length > 64) await inFlight.shift();
  }
  await watch.catch((e) => (failure = failure || e.message));
  await Promise.all(inFlight);

  if (!failure && deferred.length) {
    // Keys a sender registered before the watched range are in the state.
    const fresh = parseExact((await getJson('/chain/summary')).text);
    for (const [addr, v] of Object.entries(fresh.state?.keys || {})) if (v?.public_key) keys.set(addr, [v.algorithm, v.public_key]);
    const chunk = 64;
    const tasks = [];
    for (let i = 0; i < deferred.length; i += chunk)
      tasks.push(pool.run({ kind: 'deferred', items: deferred.slice(i, i + chunk), keys: [...keys] }).then((r) => (txSigs += r.txSigs)));
    await Promise.all(tasks).catch((e) => (failure = failure || e.message));
  }
  pool.close();

  // Parent links, in height order from the head the watch started at.
  let checkedBlocks = 0;
  for (let h = baseHeight + 1; !failure && h <= fetched; h++) {
    const b = results.get(h);
    if (!b) failure = `block ${h} missing`;
    else if (b.parent !== parentHash) failure = `block ${h}: parent link broken`;
    else {
      parentHash = b.hash;
      checkedBlocks++;
    }
  }

  const span = windowStart !== null && windowEnd !== null ? windowEnd - windowStart : 0;
  const inWindow = [];
  for (const [h, t] of seenAt) if (windowStart !== null && t > windowStart && t <= windowEnd && results.has(h)) inWindow.push([t, results.get(h).txs]);
  const total = inWindow.reduce((s, [, n]) => s + n, 0);
  const buckets = [];
  const perSecond = [];
  for (const [t, n] of inWindow) {
    const b = Math.min(Math.floor((t - windowStart) / BUCKET_SECONDS), Math.max(0, Math.ceil(span / BUCKET_SECONDS) - 1));
    buckets[b] = (buckets[b] || 0) + n;
    const s = Math.floor(t - windowStart);
    perSecond[s] = (perSecond[s] || 0) + n;
  }
  const bucketRates = [];
  for (let b = 0; b * BUCKET_SECONDS < span - 1e-9; b++) {
    const len = Math.min(BUCKET_SECONDS, span - b * BUCKET_SECONDS);
    bucketRates.push(Math.round(((buckets[b] || 0) / len) * 10) / 10);
  }
  const edgeRate = (a, b) => {
    if (windowStart === null || b <= a) return 0;
    const n = inWindow.reduce((s, [t, k]) => s + (t > a && t <= b ? k : 0), 0);
    return Math.round((n / (b - a)) * 10) / 10;
  };
  const report = {
    ok: failure === null,
    error: failure,
    format: format === 'v2' ? 'slim-v2' : 'v1',
    node: o.node,
    height_from: baseHeight,
    height_to: fetched,
    blocks_checked: checkedBlocks,
    votes_checked: votes,
    tx_signatures_checked: txSigs,
    window_seconds: Math.round(span * 1000) / 1000,
    window_blocks: inWindow.length,
    window_transactions: total,
    rate_tps: span > 0 ? Math.round((total / span) * 10) / 10 : 0,
    per_10s_tps: bucketRates,
    first_10s_tps: edgeRate(windowStart, windowStart + Math.min(BUCKET_SECONDS, span)),
    last_10s_tps: edgeRate(windowEnd - Math.min(BUCKET_SECONDS, span), windowEnd),
  };
  if (o.perSecond) report.per_second_transactions = Array.from(perSecond, (n) => n || 0);
  process.stdout.write(JSON.stringify(report) + '\n');
  process.exit(failure === null ? 0 : 1);
}
