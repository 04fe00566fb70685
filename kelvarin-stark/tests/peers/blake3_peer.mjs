// BLAKE3 of each requested input, from @noble/hashes, for comparison with our own.
import { readFileSync } from 'node:fs';
import { blake3 } from '@noble/hashes/blake3.js';
import { bytesToHex } from '@noble/hashes/utils.js';

const lengths = JSON.parse(readFileSync(0, 'utf8'));
const out = lengths.map((n) => {
  const input = new Uint8Array(n);
  for (let i = 0; i < n; i++) input[i] = i % 251;
  return bytesToHex(blake3(input));
});
process.stdout.write(JSON.stringify(out));
