// Test peer: reads signed Solana transactions with @solana/web3.js, an independent implementation
// of the wire format, checks their signatures and writes them back out.
// stdin:  {"txs": [hex, ...]}
// stdout: {"txs": [{"reserialized": hex, "verified": bool, "fee_payer": b58, "blockhash": b58,
//                   "signature": hex, "instructions": [{"program": b58, "data": hex,
//                   "keys": [{"pubkey": b58, "signer": bool, "writable": bool}]}]}]}
import { readFileSync } from 'node:fs';
import web3 from '@solana/web3.js';

const input = JSON.parse(readFileSync(0, 'utf8'));
const out = {
  txs: input.txs.map((hex) => {
    const tx = web3.Transaction.from(Buffer.from(hex, 'hex'));
    return {
      reserialized: Buffer.from(tx.serialize({ requireAllSignatures: true, verifySignatures: true })).toString('hex'),
      verified: tx.verifySignatures(),
      fee_payer: tx.feePayer.toBase58(),
      blockhash: tx.recentBlockhash,
      signature: Buffer.from(tx.signature).toString('hex'),
      instructions: tx.instructions.map((ix) => ({
        program: ix.programId.toBase58(),
        data: Buffer.from(ix.data).toString('hex'),
        keys: ix.keys.map((k) => ({ pubkey: k.pubkey.toBase58(), signer: k.isSigner, writable: k.isWritable })),
      })),
    };
  }),
};
process.stdout.write(JSON.stringify(out));
