// Test peer for the gossip plane: a js-libp2p node (TCP, Noise, Yamux, identify, ping, gossipsub
// with strict signing) that dials a plane, learns its transaction topic from its subscription,
// submits a transaction over HTTP and waits for its signed envelope on the topic, then publishes
// an envelope of its own for a second transaction and waits for it in the node's pool.
// With "transport": "quic" it dials over QUIC v1 (the @chainsafe/libp2p-quic transport) instead.
// stdin:  {"plane": multiaddr, "http_port": n, "tx": object, "tx2_text": canonical text of a tx, "transport"?}
// stdout: {"protocol_version", "agent_version", "remote_peer", "ping_ms", "topic", "mesh", "envelope", "published", "pool"}
import { readFileSync } from 'node:fs';
import { createLibp2p } from 'libp2p';
import { tcp } from '@libp2p/tcp';
import { quic } from '@chainsafe/libp2p-quic';
import { noise } from '@chainsafe/libp2p-noise';
import { yamux } from '@chainsafe/libp2p-yamux';
import { identify } from '@libp2p/identify';
import { ping } from '@libp2p/ping';
import { gossipsub } from '@chainsafe/libp2p-gossipsub';
import { generateKeyPair, publicKeyToProtobuf } from '@libp2p/crypto/keys';
import { multiaddr } from '@multiformats/multiaddr';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils.js';

// Some of js-libp2p's helper packages call Promise.withResolvers, which Node has only from
// version 22 on; this is its standard definition.
Promise.withResolvers ??= function withResolvers() {
  let resolve, reject;
  const promise = new this((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
};

const input = JSON.parse(readFileSync(0, 'utf8'));
const deadline = (ms, what) =>
  new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out: ${what}`)), ms).unref());
const http = (path, body) =>
  fetch(`http://127.0.0.1:${input.http_port}${path}`, body === undefined ? {} : { method: 'POST', body });

const privateKey = await generateKeyPair('Ed25519');
const node = await createLibp2p({
  privateKey,
  transports: input.transport === 'quic' ? [quic()] : [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    pubsub: gossipsub({ globalSignaturePolicy: 'StrictSign', allowPublishToZeroTopicPeers: true }),
  },
});
const out = {};
try {
  const identified = new Promise((resolve) =>
    node.addEventListener('peer:identify', (e) => resolve(e.detail)));
  const topicSeen = new Promise((resolve) =>
    node.services.pubsub.addEventListener('subscription-change', (e) => {
      for (const s of e.detail.subscriptions)
        if (s.subscribe && s.topic.startsWith('zavelo/tx/')) resolve(s.topic);
    }));
  const conn = await node.dial(multiaddr(input.plane));
  out.remote_peer = conn.remotePeer.toString();
  const id = await Promise.race([identified, deadline(20000, 'identify')]);
  out.protocol_version = id.protocolVersion;
  out.agent_version = id.agentVersion;
  out.ping_ms = await node.services.ping.ping(conn.remotePeer);
  const topic = await Promise.race([topicSeen, deadline(20000, 'subscription')]);
  out.topic = topic;
  node.services.pubsub.subscribe(topic);

  // The node's envelope for a transaction submitted to it.
  const received = new Promise((resolve) =>
    node.services.pubsub.addEventListener('message', (e) => {
      if (e.detail.topic === topic) resolve(e.detail);
    }));
  await new Promise((r) => setTimeout(r, 1500)); // our subscription reaches the node
  // Both sides grafted: the plane is in our mesh for the topic, and it did not prune us.
  out.mesh = node.services.pubsub.getMeshPeers(topic).map((p) => p.toString());
  const submitted = await http('/submit', JSON.stringify(input.tx));
  out.submit_status = submitted.status;
  const msg = await Promise.race([received, deadline(30000, 'envelope')]);
  out.envelope = JSON.parse(new TextDecoder().decode(msg.data));
  out.message_from = msg.from.toString();
  out.message_signed = msg.type === 'signed';

  // An envelope of our own for the second transaction.
  const genesis = topic.slice('zavelo/tx/'.length);
  const payload = new TextEncoder().encode(input.tx2_text);
  const key = publicKeyToProtobuf(privateKey.publicKey);
  const seq = 1n, height = 0n;
  const signing = new Uint8Array(78 + key.length + payload.length);
  const view = new DataView(signing.buffer);
  signing.set(new TextEncoder().encode('KELVARIN/P2P-GOSSIP/V1'), 0);
  signing[22] = 0;
  signing.set(hexToBytes(genesis), 23);
  signing[55] = 0;
  view.setBigUint64(56, seq);
  view.setBigUint64(64, height);
  view.setUint16(72, key.length);
  signing.set(key, 74);
  view.setUint32(74 + key.length, payload.length);
  signing.set(payload, 78 + key.length);
  const signature = await privateKey.sign(signing);
  const envelope = {
    v: 1, genesis, height: Number(height), seq: Number(seq), topic: 'tx', payload: bytesToHex(payload),
    peer: node.peerId.toString(), public_key: bytesToHex(key), signature: bytesToHex(signature),
  };
  const res = await node.services.pubsub.publish(topic, new TextEncoder().encode(JSON.stringify(envelope)));
  out.published = res.recipients.map((p) => p.toString());
  const until = Date.now() + 20000;
  for (;;) {
    const pending = await (await http('/pending')).json();
    out.pool = pending.pending.length;
    if (out.pool >= 2 || Date.now() > until) break;
    await new Promise((r) => setTimeout(r, 200));
  }
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
} finally {
  await node.stop();
}
process.stdout.write(JSON.stringify(out));
