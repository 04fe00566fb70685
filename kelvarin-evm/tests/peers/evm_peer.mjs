// Independent Ethereum helpers (ethers) for the EVM tests: reads a JSON list of requests on
// standard input and answers each in order. {create: {from, nonce}} and {create2: {from, salt,
// init_code}} give contract addresses, {keccak: hex} a digest, {checksum: address} the EIP-55 form.
import { getCreateAddress, getCreate2Address, keccak256, getAddress } from 'ethers';
import { readFileSync } from 'node:fs';

const requests = JSON.parse(readFileSync(0, 'utf8'));
const out = [];
for (const req of requests) {
  try {
    if (req.create) {
      out.push(getCreateAddress({ from: req.create.from, nonce: BigInt(req.create.nonce) }).toLowerCase());
    } else if (req.create2) {
      const { from, salt, init_code } = req.create2;
      out.push(getCreate2Address(from, salt, keccak256(init_code)).toLowerCase());
    } else if (req.keccak !== undefined) {
      out.push(keccak256(req.keccak));
    } else if (req.checksum) {
      out.push(getAddress(req.checksum));
    } else {
      out.push({ error: 'unknown request' });
    }
  } catch (e) {
    out.push({ error: String(e.message || e) });
  }
}
process.stdout.write(JSON.stringify(out));
