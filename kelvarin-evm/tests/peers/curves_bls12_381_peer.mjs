// Test peer for curves_bls12_381_test: random BLS12-381 multiples, sums and pairing checks
// computed with @noble/curves.
// stdin:  {"seed": text, "count": n}
// stdout: {"cases": [{"a", "b": 32-byte hex scalars, "g1_a", "g1_b", "g1_sum": compressed G1,
//          "g2_a", "g2_b", "g2_sum": uncompressed G2, "pairs": [[g1, g2], ...], "one": bool}]}
import { readFileSync } from 'node:fs';
import { bls12_381 as bls } from '@noble/curves/bls12-381.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, utf8ToBytes } from '@noble/hashes/utils.js';

const { seed, count } = JSON.parse(readFileSync(0, 'utf8'));
const G1 = bls.G1.Point, G2 = bls.G2.Point, Fr = bls.fields.Fr;
let counter = 0;
const rand = () => Fr.create(BigInt('0x' + bytesToHex(sha256(utf8ToBytes(`${seed}/${counter++}`)))));
const word = (x) => x.toString(16).padStart(64, '0');
const m1 = (k) => (k === 0n ? G1.ZERO : G1.BASE.multiply(k));
const m2 = (k) => (k === 0n ? G2.ZERO : G2.BASE.multiply(k));
const h1 = (P) => bytesToHex(P.toBytes(true));
const h2 = (Q) => bytesToHex(Q.toBytes(false));

const cases = [];
for (let i = 0; i < count; i++) {
  const special = [[0n, rand()], [Fr.ORDER - 1n, 1n], [5n, Fr.ORDER - 5n]];
  const [a, b] = i < special.length ? special[i] : [rand(), rand()];
  // e([a]G1, [b]G2) * e(-[ab]G1, G2), perturbed on odd cases.
  let c = Fr.mul(a, b);
  if (i % 2 === 1) c = Fr.add(c, 1n);
  const pairs = [{ g1: m1(a), g2: m2(b) }, { g1: m1(c).negate(), g2: G2.BASE }];
  const live = pairs.filter((p) => !p.g1.is0() && !p.g2.is0());
  const one = bls.fields.Fp12.eql(bls.pairingBatch(live), bls.fields.Fp12.ONE);
  cases.push({
    a: word(a), b: word(b),
    g1_a: h1(m1(a)), g1_b: h1(m1(b)), g1_sum: h1(m1(a).add(m1(b))),
    g2_a: h2(m2(a)), g2_b: h2(m2(b)), g2_sum: h2(m2(a).add(m2(b))),
    pairs: pairs.map((p) => [h1(p.g1), h2(p.g2)]), one,
  });
}
process.stdout.write(JSON.stringify({ cases }));
