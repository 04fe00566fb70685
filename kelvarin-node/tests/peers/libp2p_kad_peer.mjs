// Test peer for the planes' Kademlia server side: a js-libp2p node with a Kademlia client dials
// one plane (the bootnode) and walks the network with a closest-peers query.
// stdin:  {"bootnode": multiaddr}
// stdout: {"bootnode_peer": id, "found": {peer id: [multiaddr, ...]}, "stored_on": [peer id, ...],
//          "value_read": text} or {"error": text}
import { readFileSync } from 'node:fs';
import { createLibp2p } from 'libp2p';
import { tcp } from '@libp2p/tcp';
import { noise } from '@chainsafe/libp2p-noise';
import { yamux } from '@chainsafe/libp2p-yamux';
import { identify } from '@libp2p/identify';
import { ping } from '@libp2p/ping';
import { kadDHT, passthroughMapper, EventTypes } from '@libp2p/kad-dht';
import { multiaddr } from '@multiformats/multiaddr';
import { serviceCapabilities } from '@libp2p/interface';

// Some of js-libp2p's helper packages call Promise.withResolvers, which Node has only from
// version 22 on; this is its standard definition.
Promise.withResolvers ??= function withResolvers() {
  let resolve, reject;
  const promise = new this((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
};

const bytesHex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
const input = JSON.parse(readFileSync(0, 'utf8'));
// Records under /kelvarin-test/ are accepted as they are; the newest read wins.
const testRecords = { validators: { 'kelvarin-test': async () => {} }, selectors: { 'kelvarin-test': () => 0 } };
const makeNode = () => createLibp2p({
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    // The Kademlia service asks for a ping service by its capability name, which this ping
    // release does not yet announce.
    ping: (components) => Object.assign(ping()(components), { [serviceCapabilities]: ['@libp2p/ping'] }),
    // Loopback addresses are this test's whole network, so none is filtered out.
    dht: kadDHT({ protocol: '/ipfs/kad/1.0.0', clientMode: true, peerInfoMapper: passthroughMapper, ...testRecords }),
  },
});
const node = await makeNode();
let reader;
const out = { found: {} };
try {
  const conn = await node.dial(multiaddr(input.bootnode));
  out.bootnode_peer = conn.remotePeer.toString();
  // The bootnode enters the routing table once identify shows it serves Kademlia.
  const until = Date.now() + 20000;
  while ((await node.services.dht.routingTable.size) === 0 && Date.now() < until)
    await new Promise((r) => setTimeout(r, 100));
  const target = crypto.getRandomValues(new Uint8Array(32));
  const note = (peer) => {
    const id = peer.id.toString();
    out.found[id] ??= [];
    for (const a of peer.multiaddrs) if (!out.found[id].includes(a.toString())) out.found[id].push(a.toString());
  };
  for await (const ev of node.services.dht.getClosestPeers(target, { signal: AbortSignal.timeout(30000) })) {
    if (ev.type === EventTypes.PEER_RESPONSE) {
      out.found[ev.from.toString()] ??= [];
      ev.closer.forEach(note);
    }
    if (ev.type === EventTypes.FINAL_PEER) note(ev.peer);
  }

  // A record stored on the planes through this node is read back by a second, fresh node.
  const key = new TextEncoder().encode('/kelvarin-test/' + bytesHex(crypto.getRandomValues(new Uint8Array(8))));
  const value = new TextEncoder().encode('kept by the planes');
  out.stored_on = [];
  for await (const ev of node.services.dht.put(key, value, { signal: AbortSignal.timeout(30000) }))
    if (ev.type === EventTypes.PEER_RESPONSE) out.stored_on.push(ev.from.toString());
  reader = await makeNode();
  await reader.dial(multiaddr(input.bootnode));
  const until2 = Date.now() + 20000;
  while ((await reader.services.dht.routingTable.size) === 0 && Date.now() < until2)
    await new Promise((r) => setTimeout(r, 100));
  for await (const ev of reader.services.dht.get(key, { signal: AbortSignal.timeout(30000) }))
    if (ev.type === EventTypes.VALUE) out.value_read = new TextDecoder().decode(ev.value);
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
} finally {
  await node.stop();
  if (reader) await reader.stop();
}
process.stdout.write(JSON.stringify(out));
