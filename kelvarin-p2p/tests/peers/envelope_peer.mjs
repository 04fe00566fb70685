// Test peer for gossip envelopes: Ed25519 verification (@noble/curves) of the signing bytes and
// base58 decoding (@scure/base) of the peer id, independent of the C++ code.
// stdin:  {"cases": [{"signing_bytes": hex, "public_key": hex (protobuf), "signature": hex, "peer": text}, ...]}
// stdout: {"cases": [{"signature_valid": bool, "peer_id_hex": hex}, ...]}
import { readFileSync } from 'node:fs';
import { base58 } from '@scure/base';
import { ed25519 } from '@noble/curves/ed25519.js';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils.js';

const input = JSON.parse(readFileSync(0, 'utf8'));
const cases = input.cases.map((c) => {
  const key = hexToBytes(c.public_key).slice(4); // protobuf header 08 01 12 20, then the raw key
  let valid = false;
  try {
    valid = ed25519.verify(hexToBytes(c.signature), hexToBytes(c.signing_bytes), key);
  } catch {
    valid = false;
  }
  return { signature_valid: valid, peer_id_hex: bytesToHex(base58.decode(c.peer)) };
});
process.stdout.write(JSON.stringify({ cases }));
