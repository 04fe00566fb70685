// Test peer for curves_bn254_test: builds reproducible random ECADD, ECMUL and ECPAIRING
// inputs and their expected results with @noble/curves.
// stdin:  {"seed": text, "count": n}
// stdout: {"add": [{"input": hex, "output": hex}], "mul": [...], "pairing": [...]}
import { readFileSync } from 'node:fs';
import { bn254 } from '@noble/curves/bn254.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, utf8ToBytes } from '@noble/hashes/utils.js';

const { seed, count } = JSON.parse(readFileSync(0, 'utf8'));
const G1 = bn254.G1.Point, G2 = bn254.G2.Point;
const r = bn254.fields.Fr.ORDER;
let counter = 0;
const rand256 = () => BigInt('0x' + bytesToHex(sha256(utf8ToBytes(`${seed}/${counter++}`))));
const scalar = () => (rand256() % (r - 1n)) + 1n;
const word = (x) => x.toString(16).padStart(64, '0');
const g1hex = (P) => (P.is0() ? word(0n) + word(0n) : word(P.toAffine().x) + word(P.toAffine().y));
const g2hex = (Q) => {
  if (Q.is0()) return word(0n).repeat(4);
  const { x, y } = Q.toAffine();
  return word(x.c1) + word(x.c0) + word(y.c1) + word(y.c0);  // imaginary part first
};

const add = [], mul = [], pairing = [];
for (let i = 0; i < count; i++) {
  const P = G1.BASE.multiply(scalar());
  const Q = [G1.BASE.multiply(scalar()), P, P.negate(), G1.ZERO][i % 4];
  add.push({ input: g1hex(P) + g1hex(Q), output: g1hex(P.add(Q)) });

  // Scalars across the whole 256-bit range, r and above included.
  const k = [rand256(), scalar(), r, r + 1n, 0n][i % 5];
  const kp = k % r;
  mul.push({ input: g1hex(P) + word(k), output: g1hex(kp === 0n ? G1.ZERO : P.multiply(kp)) });

  // e(aP, bQ) * e(-abP, Q) == 1, and a perturbed variant that is not.
  const a = scalar(), b = scalar();
  const Q2 = G2.BASE.multiply(scalar());
  const good = [{ g1: P.multiply(a), g2: Q2.multiply(b) }, { g1: P.multiply((a * b) % r).negate(), g2: Q2 }];
  const bad = [good[0], { g1: good[1].g1.add(G1.BASE), g2: Q2 }];
  if (i % 3 === 0) good.push({ g1: G1.ZERO, g2: Q2 }, { g1: P, g2: G2.ZERO });
  for (const pairs of [good, bad]) {
    // A pair with a point at infinity contributes one.
    const one = bn254.fields.Fp12.eql(bn254.pairingBatch(pairs.filter((p) => !p.g1.is0() && !p.g2.is0())), bn254.fields.Fp12.ONE);
    pairing.push({ input: pairs.map((p) => g1hex(p.g1) + g2hex(p.g2)).join(''), output: word(one ? 1n : 0n) });
  }
}
process.stdout.write(JSON.stringify({ add, mul, pairing }));
