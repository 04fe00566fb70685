// Runs the dashboard page's own checks (ui/zavelo.js, as the browser loads it) on documents and
// proofs made by the chain library, for page_checks_test.cpp.
// Request on stdin: [{"value", "proof", "root"}, ...]; answer: [{"canonical", "digest", "verified"}, ...].
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const script = fileURLToPath(new URL('../../../ui/zavelo.js', import.meta.url));
const sandbox = { window: {}, TextEncoder };
vm.runInNewContext(readFileSync(script, 'utf8'), sandbox);
const Z = sandbox.window.Zavelo;
const cases = Z.parseJSON(readFileSync(0, 'utf8'));
const answer = cases.map((c) => ({
  canonical: Z.canonical(c.value),
  digest: Z.digest(c.value),
  verified: Z.verifyInclusion(c.value, c.proof, c.root),
}));
process.stdout.write(JSON.stringify(answer));
