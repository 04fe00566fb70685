// An outside Ethereum client on one kept connection: ethers' JsonRpcProvider over a keep-alive
// agent limited to one socket asks for the block number 50 times in a row. Reads {url} on standard
// input; prints {seconds, sockets, last} as one JSON object.
import { FetchRequest, JsonRpcProvider, Network } from 'ethers';
import http from 'node:http';
import { readFileSync } from 'node:fs';

const req = JSON.parse(readFileSync(0, 'utf8'));
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
let sockets = 0;
const create = agent.createConnection.bind(agent);
agent.createConnection = (...args) => {
  sockets += 1;
  return create(...args);
};
FetchRequest.registerGetUrl(FetchRequest.createGetUrlFunc({ agent }));
const provider = new JsonRpcProvider(req.url, Network.from(913702), { staticNetwork: true, batchMaxCount: 1 });
try {
  await provider.getBlockNumber();  // opens the connection
  const start = process.hrtime.bigint();
  let last = -1;
  // send() goes to the server every time; getBlockNumber() may answer from ethers' own cache.
  for (let i = 0; i < 50; i += 1) last = Number(await provider.send('eth_blockNumber', []));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(JSON.stringify({ seconds, sockets, last }));
} catch (e) {
  console.log(JSON.stringify({ error: String(e) }));
} finally {
  provider.destroy();
  agent.destroy();
}
