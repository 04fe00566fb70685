// Independent logs bloom (Yellow Paper M3:2048) over ethers' keccak256: reads a JSON list of logs
// ({address, topics}) on standard input and prints the 256-byte bloom as 0x-prefixed hex.
import { keccak256, getBytes } from 'ethers';
import { readFileSync } from 'node:fs';

const logs = JSON.parse(readFileSync(0, 'utf8'));
const bloom = new Uint8Array(256);
const add = (hex) => {
  const h = getBytes(keccak256(hex));
  for (const i of [0, 2, 4]) {
    const bit = ((h[i] << 8) | h[i + 1]) & 2047;
    bloom[256 - 1 - (bit >> 3)] |= 1 << (bit & 7);
  }
};
for (const log of logs) {
  add(log.address);
  for (const t of log.topics) add(t);
}
console.log('0x' + Buffer.from(bloom).toString('hex'));
