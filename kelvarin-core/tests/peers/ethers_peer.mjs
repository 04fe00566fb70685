// Independent Ethereum peer (ethers): reads a JSON list of requests on standard input and answers
// each in order. {sign: {...}} signs a transaction with the given key and returns its raw bytes,
// sender, hash and signature fields; {rlp_decode: hex} returns the decoded structure and its
// re-encoding; {rlp_encode: nested hex lists} returns the encoding; {sign_message: {sk, message}}
// returns the personal-message (EIP-191) signature and the signer's address.
import { Wallet, Transaction, decodeRlp, encodeRlp } from 'ethers';
import { readFileSync } from 'node:fs';

const requests = JSON.parse(readFileSync(0, 'utf8'));
const out = [];
for (const req of requests) {
  try {
    if (req.sign) {
      const { sk, ...fields } = req.sign;
      const wallet = new Wallet(sk);
      const tx = Transaction.from({ ...fields });
      tx.signature = wallet.signingKey.sign(tx.unsignedHash);
      out.push({ raw: tx.serialized, from: wallet.address.toLowerCase(), hash: tx.hash,
                 v: tx.signature.v, y_parity: tx.signature.yParity,
                 r: tx.signature.r, s: tx.signature.s });
    } else if (req.sign_message) {
      const wallet = new Wallet(req.sign_message.sk);
      out.push({ signature: await wallet.signMessage(req.sign_message.message),
                 address: wallet.address.toLowerCase() });
    } else if (req.rlp_decode !== undefined) {
      const decoded = decodeRlp(req.rlp_decode);
      out.push({ decoded, reencoded: encodeRlp(decoded) });
    } else if (req.rlp_encode !== undefined) {
      out.push({ encoded: encodeRlp(req.rlp_encode) });
    } else {
      out.push({ error: 'unknown request' });
    }
  } catch (e) {
    out.push({ error: String(e.message || e) });
  }
}
process.stdout.write(JSON.stringify(out));
