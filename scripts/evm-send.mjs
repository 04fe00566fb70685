// A wallet's first steps on an EVM devnet, with ethers (npm ci installs it).
//
//   node scripts/evm-send.mjs address [--home DIR]
//       prints the 0x address of the devnet's EVM test key, <home>/wallets/evm-dev.json, and makes
//       that key (random, file mode 0600) the first time
//   node scripts/evm-send.mjs send [--home DIR] [--rpc URL] [--to 0x..] [--value WEI]
//       sends --value wei (default 1000) from that key to --to (default a fresh random address)
//       through kelvarin-evm-rpc and waits for the receipt; prints one JSON line and exits 0 when
//       the receipt's status is 1
//
// Defaults: --home .kelvarin-network (as kelvarin-node), --rpc http://127.0.0.1:47945 (as
// kelvarin-evm-rpc serve). One native unit is one wei.
import { JsonRpcProvider, Wallet } from 'ethers';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

const USAGE = `usage: node scripts/evm-send.mjs address [--home DIR]
       node scripts/evm-send.mjs send [--home DIR] [--rpc URL] [--to 0x..] [--value WEI]`;

function fail(message, status = 1) {
  console.error(message);
  process.exit(status);
}

const [command, ...rest] = process.argv.slice(2);
if (command === '--help' || command === '-h' || command === 'help') {
  console.log(USAGE);
  process.exit(0);
}
const known = command === 'address' ? ['--home'] : ['--home', '--rpc', '--to', '--value'];
if (command !== 'address' && command !== 'send') fail(USAGE, 2);
const options = {};
for (let i = 0; i < rest.length; i += 2) {
  if (rest[i] === '--help' || rest[i] === '-h') {
    console.log(USAGE);
    process.exit(0);
  }
  if (!known.includes(rest[i]) || i + 1 >= rest.length) fail(USAGE, 2);
  options[rest[i]] = rest[i + 1];
}
const home = options['--home'] ?? '.kelvarin-network';
const keyFile = join(home, 'wallets', 'evm-dev.json');

// The devnet test key: made once, kept beside the faucet wallet and readable by its owner only.
function devKey(create) {
  if (existsSync(keyFile)) return new Wallet(JSON.parse(readFileSync(keyFile, 'utf8')).private_key);
  if (!create) fail(`no EVM test key at ${keyFile}: run "node scripts/evm-send.mjs address" and fund it first`);
  if (!existsSync(join(home, 'network.json'))) fail(`no devnet home at ${home}: run kelvarin-node init first`);
  const wallet = Wallet.createRandom();
  mkdirSync(dirname(keyFile), { recursive: true });
  writeFileSync(keyFile, JSON.stringify({ address: wallet.address.toLowerCase(), private_key: wallet.privateKey }) + '\n',
                { mode: 0o600, flag: 'wx' });
  chmodSync(keyFile, 0o600);
  return wallet;
}

if (command === 'address') {
  console.log(devKey(true).address.toLowerCase());
  process.exit(0);
}

const rpc = options['--rpc'] ?? 'http://127.0.0.1:47945';
const value = BigInt(options['--value'] ?? '1000');
const to = options['--to'] ?? Wallet.createRandom().address;
const provider = new JsonRpcProvider(rpc, undefined, { batchMaxCount: 1 });
provider.pollingInterval = 250;
try {
  const wallet = devKey(false).connect(provider);
  // The gateway may still be starting: ask for the chain until it answers.
  const started = Date.now();
  let network = null;
  while (!network) {
    try {
      network = await provider.getNetwork();
    } catch (e) {
      if (Date.now() - started > 120000) throw e;
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  }
  // The gateway follows the validators' chain a moment behind: wait until it shows the funding.
  while ((await provider.getBalance(wallet.address)) === 0n) {
    if (Date.now() - started > 120000) throw new Error(`${wallet.address} has no funds: run kelvarin-evm-rpc fund first`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  const sent = await wallet.sendTransaction({ to, value });
  // The devnet makes a block only for submitted transactions, so the receipt is polled: sent.wait()
  // re-checks only when a new block appears, and none may come after ours.
  const deadline = Date.now() + 180000;
  let receipt = null;
  while (!(receipt = await provider.getTransactionReceipt(sent.hash))) {
    if (Date.now() > deadline) throw new Error(`no receipt for ${sent.hash} within 180 s`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  console.log(JSON.stringify({
    hash: sent.hash, status: receipt.status, blockNumber: receipt.blockNumber, from: wallet.address.toLowerCase(),
    to: to.toLowerCase(), value: value.toString(), chainId: network.chainId.toString(),
  }));
  provider.destroy();
  process.exit(receipt.status === 1 ? 0 : 1);
} catch (e) {
  provider.destroy();
  fail(`error: ${e.message || e}`);
}
