// Test peer for circuit relay v2, in two roles.
// Privacy mode ({"relay_port": n, "relay_seed": hex of the relay's 32-byte Ed25519 seed}): a
// js-libp2p relay server that a privacy-mode plane reserves a slot on, and a js-libp2p client that
// reaches the plane over a circuit through it, identifies it there, and asks it for a reservation
// of its own (which a privacy node refuses). The relay also counts AutoNAT requests, which a
// privacy node never sends. Out: {"reserved_by", "circuit_remote", "circuit_addr", "limited",
// "protocol_version", "reserve_status", "autonat_requests"}.
// A plane as the relay ({"plane_relay": multiaddr}): one js-libp2p node listens
// through the plane's relay, another reaches it over a circuit through the plane and identifies
// it there. Out: {"listen_addr", "circuit_remote", "circuit_addr", "agent_version"}.
// Either way {"error"} on failure.
import { readFileSync } from 'node:fs';
import { createLibp2p } from 'libp2p';
import { tcp } from '@libp2p/tcp';
import { noise } from '@chainsafe/libp2p-noise';
import { yamux } from '@chainsafe/libp2p-yamux';
import { identify } from '@libp2p/identify';
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2';
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys';
import { multiaddr } from '@multiformats/multiaddr';
import { lpStream } from 'it-length-prefixed-stream';
import { hexToBytes } from '@noble/hashes/utils.js';

// Some of js-libp2p's helper packages call Promise.withResolvers, which Node has only from
// version 22 on; this is its standard definition.
Promise.withResolvers ??= function withResolvers() {
  let resolve, reject;
  const promise = new this((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
};

const input = JSON.parse(readFileSync(0, 'utf8'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, ms, probe) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(50);
  }
}

if (input.plane_relay !== undefined) {
  const out = {};
  const nodes = [];
  try {
    const make = (listen) => createLibp2p({
      addresses: { listen },
      transports: [tcp(), circuitRelayTransport()],
      connectionEncrypters: [noise()],
      streamMuxers: [yamux()],
      services: { identify: identify({ agentVersion: 'relay-test-peer' }) },
    });
    // The plane's peer id, learnt by dialing it once.
    const scout = await make([]);
    nodes.push(scout);
    const planeId = (await scout.dial(multiaddr(input.plane_relay), { signal: AbortSignal.timeout(20000) })).remotePeer;
    out.plane_peer = planeId.toString();
    const behind = await make([`${input.plane_relay}/p2p/${planeId}/p2p-circuit`]);
    nodes.push(behind);
    const listenAddr = await until('reservation on the plane', 30000, () =>
      behind.getMultiaddrs().find((a) => a.toString().includes('/p2p-circuit')));
    out.listen_addr = listenAddr.toString();
    const dialer = await make([]);
    nodes.push(dialer);
    const identified = new Promise((resolve) =>
      dialer.addEventListener('peer:identify', (e) => { if (e.detail.peerId.equals(behind.peerId)) resolve(e.detail); }));
    const conn = await dialer.dial(listenAddr, { signal: AbortSignal.timeout(20000) });
    out.circuit_remote = conn.remotePeer.toString();
    out.behind_peer = behind.peerId.toString();
    out.circuit_addr = conn.remoteAddr.toString();
    const id = await Promise.race([identified, sleep(20000).then(() => { throw new Error('timed out: identify'); })]);
    out.agent_version = id.agentVersion;
  } catch (e) {
    out.error = String(e?.stack ?? e);
  }
  process.stdout.write(JSON.stringify(out));
  await Promise.race([Promise.all(nodes.map((n) => n.stop())), sleep(2000)]);
  process.exit(0);
}

const relay = await createLibp2p({
  privateKey: await generateKeyPairFromSeed('Ed25519', hexToBytes(input.relay_seed)),
  addresses: { listen: [`/ip4/127.0.0.1/tcp/${input.relay_port}`] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), relay: circuitRelayServer() },
});
let autonatRequests = 0;
await relay.handle('/libp2p/autonat/1.0.0', ({ stream }) => { autonatRequests++; stream.abort(new Error('not served')); },
  { runOnLimitedConnection: true });
const client = await createLibp2p({
  transports: [tcp(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify() },
});
const out = {};
try {
  // The privacy node dials its relay and reserves a slot.
  const planeId = await until('reservation', 60000, () => {
    for (const [peer] of relay.services.relay.reservations.entries()) return peer;
    return undefined;
  });
  out.reserved_by = planeId.toString();

  const identified = new Promise((resolve) =>
    client.addEventListener('peer:identify', (e) => { if (e.detail.peerId.equals(planeId)) resolve(e.detail); }));
  const circuit = `/ip4/127.0.0.1/tcp/${input.relay_port}/p2p/${relay.peerId}/p2p-circuit/p2p/${planeId}`;
  const conn = await client.dial(multiaddr(circuit), { signal: AbortSignal.timeout(20000) });
  out.circuit_remote = conn.remotePeer.toString();
  out.circuit_addr = conn.remoteAddr.toString();
  out.limited = conn.limits != null;
  const id = await Promise.race([identified, sleep(20000).then(() => { throw new Error('timed out: identify'); })]);
  out.protocol_version = id.protocolVersion;

  // A reservation asked of the privacy node itself: RESERVE, answered with a STATUS.
  const stream = await conn.newStream('/libp2p/circuit/relay/0.2.0/hop', { runOnLimitedConnection: true });
  const lp = lpStream(stream);
  await lp.write(Uint8Array.from([0x08, 0x00]));
  const answer = (await lp.read({ signal: AbortSignal.timeout(10000) })).subarray();
  // Fields: 1 type, 5 status (both varints); only one-byte keys appear in a STATUS.
  let status = null;
  for (let i = 0; i < answer.length;) {
    const key = answer[i++];
    let v = 0, shift = 0, b;
    if ((key & 7) === 0) {
      do { b = answer[i++]; v += (b & 0x7f) * 2 ** shift; shift += 7; } while (b & 0x80);
      if (key >> 3 === 5) status = v;
    } else if ((key & 7) === 2) {
      do { b = answer[i++]; v += (b & 0x7f) * 2 ** shift; shift += 7; } while (b & 0x80);
      i += v;
    } else break;
  }
  out.reserve_status = status;
  await stream.close().catch(() => {});
  out.autonat_requests = autonatRequests;
} catch (e) {
  out.error = String(e?.stack ?? e);
}
process.stdout.write(JSON.stringify(out));
await Promise.race([Promise.all([client.stop(), relay.stop()]), sleep(2000)]);
process.exit(0);
