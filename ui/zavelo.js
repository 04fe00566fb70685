// Shared helpers of the dashboard pages: exact JSON, the chain's canonical text, SHA3-256,
// Merkle inclusion checks, API calls and a small DOM builder. Loaded before the page scripts.
(function () {
  'use strict';

  // ---- SHA3-256 (Keccak-f[1600], rate 136 bytes, domain byte 0x06) over 32-bit lane halves ----
  const RC = [
    [0x00000001, 0x00000000], [0x00008082, 0x00000000], [0x0000808a, 0x80000000], [0x80008000, 0x80000000],
    [0x0000808b, 0x00000000], [0x80000001, 0x00000000], [0x80008081, 0x80000000], [0x00008009, 0x80000000],
    [0x0000008a, 0x00000000], [0x00000088, 0x00000000], [0x80008009, 0x00000000], [0x8000000a, 0x00000000],
    [0x8000808b, 0x00000000], [0x0000008b, 0x80000000], [0x00008089, 0x80000000], [0x00008003, 0x80000000],
    [0x00008002, 0x80000000], [0x00000080, 0x80000000], [0x0000800a, 0x00000000], [0x8000000a, 0x80000000],
    [0x80008081, 0x80000000], [0x00008080, 0x80000000], [0x80000001, 0x00000000], [0x80008008, 0x80000000],
  ];
  // Rotation offsets and the pi permutation, lane index x + 5y.
  const ROT = [0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14];
  const PI = new Array(25);
  for (let x = 0; x < 5; x++) for (let y = 0; y < 5; y++) PI[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);

  function keccakF(lo, hi) {
    const cl = new Uint32Array(5), ch = new Uint32Array(5), bl = new Uint32Array(25), bh = new Uint32Array(25);
    for (let round = 0; round < 24; round++) {
      for (let x = 0; x < 5; x++) {
        cl[x] = lo[x] ^ lo[x + 5] ^ lo[x + 10] ^ lo[x + 15] ^ lo[x + 20];
        ch[x] = hi[x] ^ hi[x + 5] ^ hi[x + 10] ^ hi[x + 15] ^ hi[x + 20];
      }
      for (let x = 0; x < 5; x++) {
        const nl = cl[(x + 1) % 5], nh = ch[(x + 1) % 5];
        const dl = cl[(x + 4) % 5] ^ ((nl << 1) | (nh >>> 31));
        const dh = ch[(x + 4) % 5] ^ ((nh << 1) | (nl >>> 31));
        for (let y = 0; y < 25; y += 5) { lo[x + y] ^= dl; hi[x + y] ^= dh; }
      }
      for (let i = 0; i < 25; i++) {
        const r = ROT[i], l = lo[i], h = hi[i];
        let rl, rh;
        if (r === 0) { rl = l; rh = h; }
        else if (r < 32) { rl = (l << r) | (h >>> (32 - r)); rh = (h << r) | (l >>> (32 - r)); }
        else if (r === 32) { rl = h; rh = l; }
        else { const s = r - 32; rl = (h << s) | (l >>> (32 - s)); rh = (l << s) | (h >>> (32 - s)); }
        bl[PI[i]] = rl; bh[PI[i]] = rh;
      }
      for (let y = 0; y < 25; y += 5)
        for (let x = 0; x < 5; x++) {
          lo[x + y] = bl[x + y] ^ (~bl[y + (x + 1) % 5] & bl[y + (x + 2) % 5]);
          hi[x + y] = bh[x + y] ^ (~bh[y + (x + 1) % 5] & bh[y + (x + 2) % 5]);
        }
      lo[0] ^= RC[round][0]; hi[0] ^= RC[round][1];
    }
  }

  function sha3_256(bytes) {
    const rate = 136, lo = new Uint32Array(25), hi = new Uint32Array(25);
    const padded = new Uint8Array((Math.floor(bytes.length / rate) + 1) * rate);
    padded.set(bytes);
    padded[bytes.length] ^= 0x06;
    padded[padded.length - 1] ^= 0x80;
    for (let off = 0; off < padded.length; off += rate) {
      for (let i = 0; i < rate / 8; i++) {
        const p = off + 8 * i;
        lo[i] ^= padded[p] | (padded[p + 1] << 8) | (padded[p + 2] << 16) | (padded[p + 3] << 24);
        hi[i] ^= padded[p + 4] | (padded[p + 5] << 8) | (padded[p + 6] << 16) | (padded[p + 7] << 24);
      }
      keccakF(lo, hi);
    }
    const out = new Uint8Array(32);
    for (let i = 0; i < 4; i++)
      for (let b = 0; b < 4; b++) { out[8 * i + b] = (lo[i] >>> (8 * b)) & 0xff; out[8 * i + 4 + b] = (hi[i] >>> (8 * b)) & 0xff; }
    return out;
  }

  const utf8 = (s) => new TextEncoder().encode(s);
  const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  function unhex(h) {
    if (typeof h !== 'string' || h.length % 2 || /[^0-9a-fA-F]/.test(h)) return null;
    const out = new Uint8Array(h.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(h.substr(2 * i, 2), 16);
    return out;
  }
  function concat(...parts) {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let o = 0;
    for (const p of parts) { out.set(p, o); o += p.length; }
    return out;
  }

  // ---- JSON that keeps integers exact: integers beyond 2^53 become BigInt ----
  function parseJSON(text) {
    let i = 0;
    const fail = () => { throw new SyntaxError('bad JSON at ' + i); };
    const ws = () => { while (i < text.length && ' \t\n\r'.includes(text[i])) i++; };
    function value() {
      ws();
      const c = text[i];
      if (c === '{') {
        i++; const o = {}; ws();
        if (text[i] === '}') { i++; return o; }
        for (;;) {
          ws(); if (text[i] !== '"') fail();
          const k = str(); ws(); if (text[i++] !== ':') fail();
          o[k] = value(); ws();
          if (text[i] === ',') { i++; continue; }
          if (text[i] === '}') { i++; return o; }
          fail();
        }
      }
      if (c === '[') {
        i++; const a = []; ws();
        if (text[i] === ']') { i++; return a; }
        for (;;) {
          a.push(value()); ws();
          if (text[i] === ',') { i++; continue; }
          if (text[i] === ']') { i++; return a; }
          fail();
        }
      }
      if (c === '"') return str();
      if (text.startsWith('true', i)) { i += 4; return true; }
      if (text.startsWith('false', i)) { i += 5; return false; }
      if (text.startsWith('null', i)) { i += 4; return null; }
      const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i, i + 400));
      if (!m) fail();
      i += m[0].length;
      if (m[2] || m[3]) return Number(m[0]);
      const n = Number(m[0]);
      return Number.isSafeInteger(n) ? n : BigInt(m[0]);
    }
    function str() {
      const start = i; i++;
      for (;;) {
        const c = text[i++];
        if (c === undefined) fail();
        if (c === '\\') { i++; continue; }
        if (c === '"') break;
      }
      return JSON.parse(text.slice(start, i));
    }
    const v = value(); ws();
    if (i !== text.length) fail();
    return v;
  }

  // ---- The chain's canonical text: compact, keys in byte order, ASCII-only escaping ----
  function pyString(s) {
    let out = '"';
    for (let k = 0; k < s.length; k++) {
      const c = s.charCodeAt(k);
      if (c === 0x22) out += '\\"';
      else if (c === 0x5c) out += '\\\\';
      else if (c === 0x08) out += '\\b';
      else if (c === 0x09) out += '\\t';
      else if (c === 0x0a) out += '\\n';
      else if (c === 0x0c) out += '\\f';
      else if (c === 0x0d) out += '\\r';
      else if (c >= 0x20 && c <= 0x7e) out += s[k];
      else out += '\\u' + c.toString(16).padStart(4, '0'); // UTF-16 units: surrogate pairs as Python writes them
    }
    return out + '"';
  }
  function byteOrder(a, b) {
    const x = utf8(a), y = utf8(b);
    for (let k = 0; k < Math.min(x.length, y.length); k++) if (x[k] !== y[k]) return x[k] - y[k];
    return x.length - y.length;
  }
  function canonical(v) {
    if (v === null) return 'null';
    if (v === true) return 'true';
    if (v === false) return 'false';
    if (typeof v === 'bigint') return v.toString();
    if (typeof v === 'number') {
      if (!Number.isInteger(v)) throw new TypeError('the chain holds no fractions');
      return BigInt(v).toString();
    }
    if (typeof v === 'string') return pyString(v);
    if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
    return '{' + Object.keys(v).sort(byteOrder).map((k) => pyString(k) + ':' + canonical(v[k])).join(',') + '}';
  }
  const digest = (v) => hex(sha3_256(utf8(canonical(v))));

  // ---- Merkle inclusion over a block's transactions ----
  const LEAF_TAG = concat(utf8('KELVARIN-MERKLE/LEAF/V1'), new Uint8Array([0]));
  const NODE_TAG = concat(utf8('KELVARIN-MERKLE/NODE/V1'), new Uint8Array([0]));
  const leaf = (v) => sha3_256(concat(LEAF_TAG, utf8(canonical(v))));
  const parent = (l, r) => sha3_256(concat(NODE_TAG, l, r));
  const isInt = (x) => (typeof x === 'number' && Number.isInteger(x)) || typeof x === 'bigint';

  // True when `proof` leads from the leaf of `value` to `root`; every malformed input is false.
  function verifyInclusion(value, proof, root) {
    if (!proof || typeof proof !== 'object' || Array.isArray(proof) || Object.keys(proof).length !== 3) return false;
    let { index: i, size: s, siblings } = proof;
    if (!isInt(i) || !isInt(s) || !Array.isArray(siblings)) return false;
    i = Number(i); s = Number(s);
    if (!(i >= 0 && i < s && s <= 100000) || siblings.length > 20) return false;
    if (typeof root !== 'string' || root.length !== 64) return false;
    let h = leaf(value);
    for (const sib of siblings) {
      const b = typeof sib === 'string' && sib.length === 64 ? unhex(sib) : null;
      if (!b || s < 2) return false;
      if (i % 2 === 1) h = parent(b, h);
      else if (i + 1 < s) h = parent(h, b);
      else {
        if (hex(b) !== hex(h)) return false;
        h = parent(h, b);
      }
      i = Math.floor(i / 2);
      s = Math.floor((s + 1) / 2);
    }
    return s === 1 && hex(h) === root;
  }

  // ---- API calls: answers parsed exactly; refusals raise with the server's message ----
  class ApiError extends Error {
    constructor(status, message) { super(message); this.status = status; }
  }
  async function answer(res) {
    const text = await res.text();
    let body = null;
    try { body = parseJSON(text); } catch (e) { body = null; }
    if (!res.ok) throw new ApiError(res.status, (body && body.error) || 'HTTP ' + res.status);
    return body;
  }
  const api = (path) => fetch(path, { headers: { Accept: 'application/json' }, cache: 'no-store' }).then(answer);
  const post = (path, obj) =>
    fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: canonical(obj), cache: 'no-store' })
      .then(answer);

  // ---- DOM ----
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = v;
      else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children.flat(Infinity)) if (c !== null && c !== undefined && c !== false)
      node.append(c instanceof Node ? c : document.createTextNode(String(c)));
    return node;
  }
  const fmtInt = (n) => (n === null || n === undefined ? '—' : String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ','));
  const short = (h, n = 10) => (typeof h === 'string' && h.length > 2 * n + 1 ? h.slice(0, n) + '…' + h.slice(-6) : String(h ?? '—'));
  const show = (v) => (v === null || v === undefined ? '—' : typeof v === 'object' ? canonical(v) : String(v));

  window.Zavelo = {
    sha3_256, utf8, hex, unhex, concat, parseJSON, canonical, digest, leaf, parent, verifyInclusion,
    ApiError, api, post, el, fmtInt, short, show,
  };
})();
