// An outside Ethereum client: ethers' JsonRpcProvider and Wallet against the gateway. Reads
// {url, sk, contract} on standard input, sends one contract call through the provider, waits for
// its receipt and prints what it saw as one JSON object.
import { JsonRpcProvider, Wallet } from 'ethers';
import { readFileSync } from 'node:fs';

const req = JSON.parse(readFileSync(0, 'utf8'));
const provider = new JsonRpcProvider(req.url, undefined, { staticNetwork: false, batchMaxCount: 1 });
provider.pollingInterval = 250;
try {
  const network = await provider.getNetwork();
  const wallet = new Wallet(req.sk, provider);
  const before = await provider.getBlockNumber();
  const balance = await provider.getBalance(wallet.address);
  const nonce = await provider.getTransactionCount(wallet.address, 'pending');
  const callBefore = await provider.call({ to: req.contract, data: '0x' });
  const sent = await wallet.sendTransaction({ to: req.contract, data: '0x' });
  // The receipt is polled rather than awaited with sent.wait(): wait() re-checks only when it sees
  // a new block, and the devnet makes blocks only for transactions, so a transaction committed
  // just before ethers took its first block number would wait for a block that never comes.
  // Generous: on a loaded machine a BFT round of four validators can take tens of seconds.
  const deadline = Date.now() + 180000;
  let receipt = null;
  while (!(receipt = await provider.getTransactionReceipt(sent.hash))) {
    if (Date.now() > deadline) throw new Error('no receipt within 180 s');
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  const callAfter = await provider.call({ to: req.contract, data: '0x' });
  const block = await provider.getBlock(receipt.blockNumber);
  const logs = await provider.getLogs({ address: req.contract, fromBlock: receipt.blockNumber, toBlock: receipt.blockNumber });
  console.log(JSON.stringify({
    chainId: network.chainId.toString(), before, balance: balance.toString(), nonce,
    callBefore, callAfter, status: receipt.status, hash: sent.hash, receiptHash: receipt.hash,
    blockNumber: receipt.blockNumber, blockTxs: block.transactions, logs: logs.length,
    topic: logs.length ? logs[0].topics[0] : null,
  }));
} catch (e) {
  console.log(JSON.stringify({ error: String(e.message || e) }));
}
provider.destroy();
