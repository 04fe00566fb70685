// The dashboard page: overview, blocks, transactions (with the inclusion proof checked here),
// accounts, staking, AMM, contracts, shards, shielded pool and network views over the read API.
// Views are chosen by the location hash; the page polls the head and redraws live views when a
// new block is committed.
(function () {
  'use strict';
  const Z = window.Zavelo;
  const I = window.I18N;
  const t = (k, v) => I.t(k, v);
  const { el } = Z;
  const view = document.getElementById('view');
  const POLL_MS = 1500;

  const head = { height: null, hash: null, seen: 0 };
  let seq = 0;

  // ---- small renderers ----
  const HASH = /^[0-9a-f]{64}$/;
  const ADDR = /^kelv1[0-9a-f]{40}$/;
  const link = (href, text, cls) => el('a', { href, class: cls }, text);
  const blockLink = (h) => link('#/block/' + h, '#' + Z.fmtInt(h));
  const hashLink = (kind, h, full) => (typeof h === 'string' ? link('#/' + kind + '/' + h, full ? h : Z.short(h), 'mono') : '—');
  const addrLink = (a) => (typeof a === 'string' && ADDR.test(a) ? link('#/account/' + a, Z.short(a, 9), 'mono') : Z.show(a));
  const section = (title, ...body) => el('section', { class: 'card' }, el('h2', { text: title }), ...body);
  const note = (text, cls) => el('p', { class: 'muted ' + (cls || ''), text });
  const badge = (ok, yes, no) => el('span', { class: 'badge ' + (ok ? 'ok' : 'bad') }, ok ? yes : no);

  // `full`: a detail view shows addresses whole, a table shortens them.
  function scalar(key, v, full) {
    if (typeof v === 'string') {
      if (ADDR.test(v)) return full ? link('#/account/' + v, v, 'mono wrap') : addrLink(v);
      if (HASH.test(v) && key === 'tx_hash') return hashLink('tx', v, true);
      if (HASH.test(v) && /^(block_hash|parent_hash|latest_hash)$/.test(key)) return hashLink('block', v, true);
      if (HASH.test(v) || (v.length > 80 && !/\s/.test(v))) return el('span', { class: 'mono wrap', text: v });
      return v;
    }
    if (typeof v === 'boolean') return badge(v, t('common.yes'), t('common.no'));
    if (typeof v === 'number' || typeof v === 'bigint') return Z.fmtInt(v);
    return Z.show(v);
  }

  // A table of rows of objects with the same keys; anything else as a key/value view.
  function table(rows, columns) {
    const cols = columns || Array.from(new Set(rows.flatMap((r) => Object.keys(r))));
    return el('div', { class: 'tablewrap' },
      el('table', { class: 'grid' },
        el('thead', {}, el('tr', {}, cols.map((c) => el('th', { text: typeof c === 'string' ? c : c.label })))),
        el('tbody', {}, rows.map((r) => el('tr', {}, cols.map((c) =>
          el('td', {}, typeof c === 'string' ? value(c, r[c], 1, false) : c.cell(r))))))));
  }

  function value(key, v, depth, full = true) {
    if (v === null || typeof v !== 'object') return scalar(key, v, full);
    if (Array.isArray(v)) {
      if (v.length === 0) return el('span', { class: 'muted', text: '[ ]' });
      if (depth < 3 && v.length <= 60 && v.every((x) => x && typeof x === 'object' && !Array.isArray(x))) return table(v);
      if (v.every((x) => x === null || typeof x !== 'object') && v.length <= 40)
        return v.some((x) => typeof x === 'string' && x.length > 24)
          ? el('ul', { class: 'plain' }, v.map((x) => el('li', {}, scalar(key, x, full))))
          : el('span', {}, v.map((x, i) => [i ? ', ' : '', scalar(key, x, full)]));
      return json(v);
    }
    if (depth >= 3) return json(v);
    return kv(v, depth + 1);
  }
  const replacer = (k, v) => (typeof v === 'bigint' ? v.toString() : v);
  // Short values inline, long ones in a scrolling block.
  function json(v) {
    const flat = JSON.stringify(v, replacer);
    return flat.length <= 100 ? el('code', { class: 'json', text: flat }) : el('pre', { class: 'json', text: JSON.stringify(v, replacer, 2) });
  }

  function kv(obj, depth = 0) {
    const keys = Object.keys(obj || {});
    if (!keys.length) return el('span', { class: 'muted', text: '{ }' });
    return el('dl', { class: 'kv' }, keys.map((k) => [el('dt', { text: k }), el('dd', {}, value(k, obj[k], depth))]));
  }

  const blockColumns = () => [
    { label: t('col.height'), cell: (b) => blockLink(b.height) },
    { label: t('col.hash'), cell: (b) => hashLink('block', b.hash) },
    { label: t('col.txs'), cell: (b) => Z.fmtInt(b.transactions) },
    { label: t('col.signatures'), cell: (b) => Z.fmtInt(b.signatures) },
    { label: t('col.certificate'), cell: (b) => b.certificate_mode ?? '—' },
  ];
  const txColumns = () => [
    { label: t('col.hash'), cell: (x) => hashLink('tx', x.hash) },
    { label: t('col.block'), cell: (x) => blockLink(x.height) },
    { label: t('col.kind'), cell: (x) => el('span', { class: 'tag', text: Z.show(x.kind) }) },
    { label: t('col.from'), cell: (x) => addrLink(x.sender) },
    { label: t('col.to'), cell: (x) => addrLink(x.recipient) },
    { label: t('col.amount'), cell: (x) => el('span', { class: 'num', text: Z.fmtInt(x.amount) }) },
    { label: t('col.fee'), cell: (x) => Z.fmtInt(x.fee) },
  ];

  function pager(base, page, limit, total) {
    const pages = Math.max(1, Math.ceil(Number(total) / limit));
    return el('nav', { class: 'pager' },
      page > 1 ? link(base + '/' + (page - 1), '← ' + t('common.newer')) : el('span', { class: 'muted', text: '← ' + t('common.newer') }),
      el('span', { text: t('common.page', { page, pages }) }),
      page < pages ? link(base + '/' + (page + 1), t('common.older') + ' →') : el('span', { class: 'muted', text: t('common.older') + ' →' }));
  }

  function stat(label, valueNode, id, sub) {
    return el('div', { class: 'stat' }, el('div', { class: 'stat-label', text: label }),
      el('div', { class: 'stat-value', id }, valueNode), sub ? el('div', { class: 'stat-sub' }, sub) : null);
  }

  // ---- views; each returns a node. `live` views are redrawn on every new block ----
  const views = {};

  views.overview = { live: true, async draw() {
    const [blocks, txs] = await Promise.all([Z.api('/api/blocks?limit=8'), Z.api('/api/transactions?limit=8')]);
    const top = blocks.items[0];
    const root = el('div', { class: 'stack' });
    const stats = el('div', { class: 'stats' },
      stat(t('ov.height'), Z.fmtInt(blocks.total), 'ov-height'),
      stat(t('ov.head'), top ? link('#/block/' + top.hash, top.hash, 'mono wrap') : '—', 'ov-head'),
      stat(t('ov.transactions'), '…', 'ov-txs'),
      stat(t('ov.supply'), '…', 'ov-supply'),
      stat(t('ov.validators'), '…', 'ov-validators'),
      stat(t('ov.condition'), '…', 'ov-condition'),
      stat(t('ov.accounts'), '…', 'ov-accounts'));
    root.append(stats);
    const probes = section(t('ov.probes'), note(t('common.loading')));
    root.append(el('div', { class: 'two' },
      section(t('ov.latest_blocks'), table(blocks.items, blockColumns()), link('#/blocks', t('common.all_blocks') + ' →', 'more')),
      section(t('ov.latest_txs'), txs.items.length ? table(txs.items, txColumns().filter((c, i) => i !== 6)) : note(t('common.none')),
        link('#/txs', t('common.all_txs') + ' →', 'more'))));
    root.append(probes);
    const network = section(t('ov.network'), note(t('common.loading')));
    root.append(network);
    // The overview probes every validator and may take a moment; the head above does not wait for it.
    Z.api('/api/overview').then((o) => {
      const set = (id, v) => { const n = root.querySelector('#' + id); if (n) n.replaceChildren(v); };
      set('ov-txs', Z.fmtInt(o.total_transactions));
      set('ov-supply', Z.fmtInt(o.total_supply) + ' ' + (o.native_symbol || ''));
      set('ov-validators', Z.fmtInt(o.validators) + ' · ' + t('ov.online', { n: o.online_nodes }));
      set('ov-accounts', Z.fmtInt(o.accounts));
      set('ov-condition', el('span', { class: 'badge ' + (o.network_condition === 'quorum_observed' || o.network_condition === 'single' ? 'ok' : 'bad'), text: t('cond.' + o.network_condition) }));
      probes.replaceChildren(el('h2', { text: t('ov.probes') }), table(o.nodes || [], [
        { label: t('col.node'), cell: (n) => '#' + n.index },
        { label: t('col.port'), cell: (n) => String(n.port) },
        { label: t('col.state'), cell: (n) => badge(n.online, t('common.online'), t('common.offline')) },
        { label: t('col.height'), cell: (n) => (n.online ? blockLink(n.height) : '—') },
        { label: t('col.head'), cell: (n) => (n.latest_hash ? hashLink('block', n.latest_hash) : Z.show(n.error)) },
        { label: t('col.mode'), cell: (n) => Z.show(n.mode) },
      ]), note(t('ov.agreement', { m: o.matching_head_nodes, q: o.quorum_threshold })));
      network.replaceChildren(el('h2', { text: t('ov.network') }), kv({
        network: o.network, chain_id: o.chain_id, genesis_hash: o.genesis_hash, consensus_mode: o.consensus_mode,
        signature_algorithm: o.signature_algorithm, post_quantum_signature: o.post_quantum_signature,
        tx_format: o.tx_format, state_root: o.state_root, fee_pool: o.fee_pool, accounts: o.accounts,
        contracts: o.contracts, native_profile: o.native_profile, snapshot_verified: o.snapshot_verified,
        snapshot_warnings: o.snapshot_warnings, sampled_at: o.sampled_at,
      }), note(o.note));
    }).catch((e) => probes.replaceChildren(el('h2', { text: t('ov.probes') }), failure(e)));
    return root;
  } };

  views.blocks = { live: true, async draw(page) {
    page = Math.max(1, parseInt(page || '1', 10) || 1);
    const b = await Z.api('/api/blocks?limit=20&page=' + page);
    return section(t('nav.blocks') + ' · ' + Z.fmtInt(b.total), table(b.items, blockColumns()), pager('#/blocks', page, 20, b.total));
  } };

  views.txs = { live: true, async draw(page) {
    page = Math.max(1, parseInt(page || '1', 10) || 1);
    const x = await Z.api('/api/transactions?limit=25&page=' + page);
    return section(t('nav.txs') + ' · ' + Z.fmtInt(x.total), x.items.length ? table(x.items, txColumns()) : note(t('common.none')),
      pager('#/txs', page, 25, x.total));
  } };

  views.block = { live: false, async draw(id) {
    const b = await Z.api('/api/block/' + encodeURIComponent(id));
    const { txs, shard_roots: shards, ...summary } = b;
    return el('div', { class: 'stack' },
      section(t('block.title', { height: Z.fmtInt(b.height) }),
        el('nav', { class: 'pager' },
          b.height > 1 ? link('#/block/' + (b.height - 1), '← ' + t('block.parent')) : el('span'),
          head.height && b.height < head.height ? link('#/block/' + (b.height + 1), t('block.child') + ' →') : el('span')),
        kv(summary)),
      section(t('block.txs', { n: txs.length }), txs.length ? table(txs, txColumns().slice(0, 1).concat(txColumns().slice(2))) : note(t('common.none'))),
      section(t('block.shards'), value('shard_roots', shards, 0)));
  } };

  // The transaction with its inclusion proof, re-checked here against the block's tx_root with
  // the chain's Merkle rules instead of trusting the server's verdict.
  views.tx = { live: false, async draw(hash) {
    const x = await Z.api('/api/tx/' + encodeURIComponent(hash));
    const block = await Z.api('/api/block/' + x.height);
    const hashOk = Z.digest(x.raw) === x.hash;
    const proofOk = Z.verifyInclusion(x.raw, x.proof, block.tx_root);
    const { raw, proof, ...summary } = x;
    return el('div', { class: 'stack' },
      section(t('tx.title'), kv(summary)),
      section(t('tx.proof'),
        el('div', { class: 'checks' },
          el('div', { id: 'tx-hash-check' }, badge(hashOk, '✓', '✗'), ' ', t(hashOk ? 'tx.hash_ok' : 'tx.hash_bad')),
          el('div', { id: 'tx-proof-check' }, badge(proofOk, '✓', '✗'), ' ', t(proofOk ? 'tx.proof_ok' : 'tx.proof_bad', { root: Z.short(block.tx_root), height: x.height }))),
        kv({ tx_root: block.tx_root, index: proof.index, size: proof.size, siblings: proof.siblings, server_says_verified: x.proof_verified })),
      section(t('tx.raw'), el('pre', { class: 'json', text: JSON.stringify(raw, replacer, 2) })));
  } };

  views.account = { live: true, async draw(addr) {
    const [acct, hist, stake] = await Promise.all([
      Z.api('/api/account/' + addr),
      Z.api('/api/wallet/history/' + addr).catch(failureValue),
      Z.api('/api/staking/' + addr).catch(failureValue)]);
    const bal = acct.balance ?? acct.native_balance;
    return el('div', { class: 'stack' },
      section(t('acct.title'), el('p', { class: 'mono wrap big', text: addr }),
        bal !== undefined ? el('p', { class: 'balance', id: 'acct-balance' }, Z.fmtInt(bal), ' ', el('span', { class: 'muted', text: 'ZUQ' })) : null,
        kv(acct)),
      section(t('acct.history'), hist && hist.items ? (hist.items.length ? table(hist.items, txColumns()) : note(t('common.none'))) : failure(hist)),
      section(t('acct.staking'), stake && !(stake instanceof Error) ? kv(stake) : failure(stake)));
  } };

  views.contract = { live: false, async draw(addr) {
    return section(t('contract.title'), el('p', { class: 'mono wrap', text: addr }), kv(await Z.api('/api/contract/' + addr)));
  } };

  views.staking = { live: true, async draw() {
    const [s, a] = await Promise.all([Z.api('/api/staking'), Z.api('/api/agents').catch(failureValue)]);
    return el('div', { class: 'stack' }, section(t('staking.title'), kv(s)),
      section(t('staking.agents'), a instanceof Error ? failure(a) : kv(a)));
  } };

  views.amm = { live: false, async draw() {
    const pools = await Z.api('/api/amm');
    const out = el('div', { class: 'quote-out', id: 'amm-quote-out' });
    const input = (name, val, list) => el('label', {}, el('span', { text: t('amm.' + name) }),
      list ? el('select', { name }, list.map((o) => el('option', { value: o, text: o, selected: o === val })))
           : el('input', { name, value: val, inputmode: 'numeric', autocomplete: 'off' }));
    const form = el('form', { class: 'quote', id: 'amm-quote' },
      input('asset_a', 'ZUQ', ['ZUQ', 'ZEDI']), input('asset_b', 'ZEDI', ['ZEDI', 'ZUQ']),
      input('asset_in', 'ZUQ', ['ZUQ', 'ZEDI']), input('mode', 'exact_in', ['exact_in', 'exact_out']),
      input('amount', '1000'), el('button', { type: 'submit', text: t('amm.quote') }));
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const f = new FormData(form);
      const q = new URLSearchParams({ asset_a: f.get('asset_a'), asset_b: f.get('asset_b'), asset_in: f.get('asset_in'), mode: f.get('mode') });
      q.set(f.get('mode') === 'exact_out' ? 'amount_out' : 'amount_in', f.get('amount'));
      out.replaceChildren(note(t('common.loading')));
      try { out.replaceChildren(kv(await Z.api('/api/amm/quote?' + q))); } catch (e) { out.replaceChildren(failure(e)); }
    });
    return el('div', { class: 'stack' }, section(t('amm.pools'), kv(pools)), section(t('amm.quote_title'), form, out));
  } };

  views.contracts = { live: true, async draw() {
    const c = await Z.api('/api/contracts');
    const list = Array.isArray(c) ? c : c.items || c.contracts;
    if (Array.isArray(list) && list.length && typeof list[0] === 'object')
      return section(t('nav.contracts'), table(list, [
        { label: t('col.address'), cell: (r) => (r.address ? link('#/contract/' + r.address, Z.short(r.address, 12), 'mono') : '—') },
        ...Object.keys(list[0]).filter((k) => k !== 'address')]), kv(Object.fromEntries(Object.entries(c).filter(([k]) => k !== 'items' && k !== 'contracts'))));
    return section(t('nav.contracts'), kv(c));
  } };

  views.shards = { live: true, async draw() { return section(t('nav.shards'), kv(await Z.api('/api/shards'))); } };
  views.shielded = { live: true, async draw() { return section(t('nav.shielded'), kv(await Z.api('/api/starkx'))); } };

  views.network = { live: true, async draw() {
    const parts = [['net.readiness', '/api/readiness'], ['net.p2p', '/api/p2p/status'], ['net.health', '/api/health'],
      ['net.parallel', '/api/parallel'], ['net.services', '/api/services']];
    const answers = await Promise.all(parts.map(([, p]) => Z.api(p).catch(failureValue)));
    return el('div', { class: 'stack' }, parts.map(([k], i) =>
      section(t(k), answers[i] instanceof Error ? failure(answers[i]) : kv(answers[i]))));
  } };

  views.search = { live: false, async draw(term) {
    term = decodeURIComponent(term || '');
    const r = await Z.api('/api/search?q=' + encodeURIComponent(term));
    const target = { account: '#/account/', contract: '#/contract/', block: '#/block/', transaction: '#/tx/' }[r.type];
    if (target) { location.replace(target + r.value); return null; }
    return section(t('search.result'), kv(r));
  } };

  function failureValue(e) { return e instanceof Error ? e : new Error(String(e)); }
  function failure(e) {
    const msg = e && e.message ? e.message : String(e);
    return el('div', { class: 'error', role: 'alert' }, el('strong', { text: t('common.error') + ' ' }), msg);
  }

  // ---- routing ----
  function current() {
    const parts = location.hash.replace(/^#\/?/, '').split('/').filter(Boolean);
    const name = parts[0] || 'overview';
    return views[name] ? [name, parts.slice(1)] : ['overview', []];
  }

  async function render(live) {
    const [name, args] = current();
    const v = views[name];
    if (live && !v.live) return;
    const mine = ++seq;
    document.querySelectorAll('#mainnav a[data-nav]').forEach((a) => a.classList.toggle('active', a.dataset.nav === name));
    if (!live) view.replaceChildren(note(t('common.loading')));
    try {
      const node = await v.draw(...args);
      if (mine === seq && node) view.replaceChildren(node);
    } catch (e) {
      if (mine === seq) view.replaceChildren(failure(e));
    }
  }

  function setLive(ok) {
    document.getElementById('live-state').classList.toggle('offline', !ok);
  }

  async function poll() {
    try {
      const b = await Z.api('/api/blocks?limit=1');
      const top = b.items[0];
      const changed = b.total !== head.height || (top && top.hash) !== head.hash;
      head.height = b.total;
      head.hash = top ? top.hash : null;
      document.getElementById('live-height').textContent = Z.fmtInt(head.height);
      const h = document.getElementById('live-head');
      h.textContent = head.hash ? Z.short(head.hash, 12) : '—';
      h.title = head.hash || '';
      document.getElementById('live-updated').textContent = t('live.checked', { time: new Date().toLocaleTimeString() });
      setLive(true);
      if (changed && head.seen++ > 0) render(true);
    } catch (e) {
      setLive(false);
    }
    setTimeout(poll, POLL_MS);
  }

  document.getElementById('search-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const term = document.getElementById('search-input').value.trim();
    if (term) location.hash = '#/search/' + encodeURIComponent(term);
  });
  window.addEventListener('hashchange', () => render(false));
  I.mount(document.getElementById('lang-select'), () => render(false));
  render(false);
  poll();
})();
