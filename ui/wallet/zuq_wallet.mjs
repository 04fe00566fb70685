// The browser wallet's key work: ML-DSA-65 keys in the chain's encodings, addresses and
// signatures. Bundled into /assets/zuq_wallet_v13.js by scripts/build-ui.sh; the page scripts
// reach it as window.ZuqWallet.
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { sha3_256 } from '@noble/hashes/sha3.js';

const ALGORITHM = 'ML-DSA-65';
// id-ml-dsa-65 (2.16.840.1.101.3.4.3.18) as DER.
const OID = [0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12];
const SEED_BYTES = 32;

const text = (s) => new TextEncoder().encode(s);
const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
function unhex(h) {
  if (typeof h !== 'string' || h.length % 2 || /[^0-9a-fA-F]/.test(h)) throw new Error('not hex');
  return Uint8Array.from(h.match(/../g) || [], (x) => parseInt(x, 16));
}

function der(tag, content) {
  const n = content.length;
  const len = n < 0x80 ? [n] : n < 0x100 ? [0x81, n] : [0x82, n >> 8, n & 0xff];
  return [tag, ...len, ...content];
}

function pem(label, body) {
  let b64 = '';
  const bin = String.fromCharCode(...body);
  b64 = btoa(bin).match(/.{1,64}/g).join('\n');
  return `-----BEGIN ${label}-----\n${b64}\n-----END ${label}-----\n`;
}

function fromPem(textPem) {
  const b64 = textPem.replace(/-----[A-Z ]+-----|\s/g, '');
  return Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
}

// A key from its 32-byte seed: the public key as hex of its PEM text (the chain's key encoding),
// the private key as hex of a PKCS#8 PEM holding the seed, and the address derived from both.
function fromSeed(seed) {
  if (!(seed instanceof Uint8Array) || seed.length !== SEED_BYTES) throw new Error('a key seed is 32 bytes');
  const { publicKey, secretKey } = ml_dsa65.keygen(seed);
  const spki = der(0x30, [...der(0x30, OID), ...der(0x03, [0, ...publicKey])]);
  const pkcs8 = der(0x30, [...der(0x02, [0]), ...der(0x30, OID), ...der(0x04, der(0x80, [...seed]))]);
  const publicPem = text(pem('PUBLIC KEY', spki));
  const address = 'kelv1' + hex(sha3_256(new Uint8Array([...text(ALGORITHM + ':'), ...publicPem]))).slice(0, 40);
  return {
    algorithm: ALGORITHM,
    address,
    public_key: hex(publicPem),
    private_key: hex(text(pem('PRIVATE KEY', pkcs8))),
    seed: hex(seed),
    sign: (message) => hex(ml_dsa65.sign(message, secretKey)),
    verify: (message, signatureHex) => ml_dsa65.verify(unhex(signatureHex), message, publicKey),
  };
}

function generate() {
  return fromSeed(crypto.getRandomValues(new Uint8Array(SEED_BYTES)));
}

// Import from a 64-digit seed, or from a wallet file's private key (hex of a PKCS#8 PEM text,
// as the node's key files hold it), or from a whole wallet file.
function importKey(input) {
  let s = String(input || '').trim();
  if (s.startsWith('{')) {
    const w = JSON.parse(s);
    if (w.algorithm && w.algorithm !== ALGORITHM) throw new Error('only ML-DSA-65 keys are supported here');
    s = String(w.private_key || '');
  }
  if (/^[0-9a-fA-F]{64}$/.test(s)) return fromSeed(unhex(s));
  let pemText = s;
  if (/^[0-9a-fA-F]+$/.test(s)) pemText = new TextDecoder().decode(unhex(s));
  if (!pemText.includes('PRIVATE KEY')) throw new Error('expected a 64-digit seed or an ML-DSA-65 private key');
  const body = fromPem(pemText);
  // The seed is the [0] element at the end of the PKCS#8 structure.
  const tail = body.subarray(body.length - SEED_BYTES - 2);
  if (tail[0] !== 0x80 || tail[1] !== SEED_BYTES) throw new Error('unsupported private key layout');
  return fromSeed(body.slice(body.length - SEED_BYTES));
}

window.ZuqWallet = { ALGORITHM, generate, fromSeed, importKey, sha3_256: (b) => hex(sha3_256(b)) };
