// Test peer: a holder's wallet signing an unsigned Solana transaction with @solana/web3.js.
// stdin:  {"tx_base64": text, "seed": hex}
// stdout: {"signed_base64": text}
import { readFileSync } from 'node:fs';
import web3 from '@solana/web3.js';

const input = JSON.parse(readFileSync(0, 'utf8'));
const tx = web3.Transaction.from(Buffer.from(input.tx_base64, 'base64'));
tx.partialSign(web3.Keypair.fromSeed(Buffer.from(input.seed, 'hex')));
process.stdout.write(JSON.stringify({ signed_base64: tx.serialize().toString('base64') }));
