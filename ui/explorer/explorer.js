// The explorer page: chain figures, blocks, transactions, addresses and validators over the
// explorer's JSON API, chosen by the location hash and redrawn when the index grows.
// The explorer serves only this script and i18n.js, not the dashboard's zavelo.js, so the few
// helpers it needs (DOM builder, fetch, number formats) live here.
(function () {
  'use strict';
  const I = window.I18N;
  const t = (k, v) => I.t(k, v);
  const view = document.getElementById('view');
  const POLL_MS = 1500;
  const ADDR = /^(kelv1[0-9a-f]{40}|0x[0-9a-fA-F]{40})$/;
  const head = { height: null, hash: null, seen: 0 };
  let seq = 0;

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = v;
      else node.setAttribute(k, String(v));
    }
    for (const c of children.flat(Infinity)) if (c !== null && c !== undefined && c !== false)
      node.append(c instanceof Node ? c : document.createTextNode(String(c)));
    return node;
  }
  async function api(path) {
    const res = await fetch(path, { headers: { Accept: 'application/json' }, cache: 'no-store' });
    let body = null;
    try { body = await res.json(); } catch (e) { body = null; }
    if (!res.ok) throw new Error((body && body.error) || 'HTTP ' + res.status);
    return body;
  }
  const fmt = (n) => (n === null || n === undefined ? '—' : String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ','));
  const short = (h, n = 10) => (typeof h === 'string' && h.length > 2 * n + 1 ? h.slice(0, n) + '…' + h.slice(-6) : String(h ?? '—'));
  const show = (v) => (v === null || v === undefined ? '—' : typeof v === 'object' ? JSON.stringify(v) : String(v));
  const link = (href, text, cls) => el('a', { href, class: cls }, text);
  const blockLink = (h) => link('#/block/' + h, '#' + fmt(h));
  const hashLink = (kind, h) => (typeof h === 'string' ? link('#/' + kind + '/' + h, short(h), 'mono') : '—');
  const addrLink = (a) => (typeof a === 'string' && ADDR.test(a) ? link('#/address/' + a, short(a, 9), 'mono') : show(a));
  const section = (title, ...body) => el('section', { class: 'card' }, el('h2', { text: title }), ...body);
  const note = (text) => el('p', { class: 'muted', text });
  const badge = (ok, yes, no) => el('span', { class: 'badge ' + (ok ? 'ok' : 'bad') }, ok ? yes : no);
  const failure = (e) => el('div', { class: 'error', role: 'alert' }, el('strong', { text: t('common.error') + ' ' }), e.message || String(e));

  // `full`: a detail view shows addresses whole, a table shortens them.
  function value(key, v, depth, full = true) {
    if (typeof v === 'string') {
      if (ADDR.test(v)) return full ? link('#/address/' + v, v, 'mono wrap') : addrLink(v);
      if (/^[0-9a-f]{64}$/.test(v) && /^(block_hash|parent_hash)$/.test(key)) return link('#/block/' + v, v, 'mono wrap');
      if (/^[0-9a-f]{64}$/.test(v) || (v.length > 80 && !/\s/.test(v))) return el('span', { class: 'mono wrap', text: v });
      return v;
    }
    if (typeof v === 'boolean') return badge(v, t('common.yes'), t('common.no'));
    if (typeof v === 'number') return fmt(v);
    if (v === null || v === undefined) return '—';
    if (Array.isArray(v) && v.length && v.length <= 60 && depth < 3 && v.every((x) => x && typeof x === 'object' && !Array.isArray(x)))
      return table(v);
    if (Array.isArray(v) && v.length === 0) return el('span', { class: 'muted', text: '[ ]' });
    if (Array.isArray(v) && v.length <= 40 && v.every((x) => x === null || typeof x !== 'object'))
      return el('ul', { class: 'plain' }, v.map((x) => el('li', {}, value(key, x, depth, full))));
    if (Array.isArray(v) || depth >= 3) {
      const flat = JSON.stringify(v);
      return flat.length <= 100 ? el('code', { class: 'json', text: flat }) : el('pre', { class: 'json', text: JSON.stringify(v, null, 2) });
    }
    return kv(v, depth + 1);
  }
  function kv(obj, depth = 0) {
    const keys = Object.keys(obj || {});
    if (!keys.length) return el('span', { class: 'muted', text: '{ }' });
    return el('dl', { class: 'kv' }, keys.map((k) => [el('dt', { text: k }), el('dd', {}, value(k, obj[k], depth))]));
  }
  function table(rows, columns) {
    const cols = columns || Array.from(new Set(rows.flatMap((r) => Object.keys(r))));
    return el('div', { class: 'tablewrap' }, el('table', { class: 'grid' },
      el('thead', {}, el('tr', {}, cols.map((c) => el('th', { text: typeof c === 'string' ? c : c.label })))),
      el('tbody', {}, rows.map((r) => el('tr', {}, cols.map((c) => el('td', {}, typeof c === 'string' ? value(c, r[c], 1, false) : c.cell(r))))))));
  }
  const blockColumns = () => [
    { label: t('col.height'), cell: (b) => blockLink(b.height) },
    { label: t('col.hash'), cell: (b) => hashLink('block', b.hash) },
    { label: t('col.txs'), cell: (b) => fmt(b.transactions) },
    { label: t('col.signatures'), cell: (b) => fmt(b.signatures) },
    { label: t('col.certificate'), cell: (b) => show(b.certificate_mode) },
  ];
  const txColumns = (skip) => [
    { label: t('col.hash'), cell: (x) => hashLink('tx', x.hash) },
    { label: t('col.block'), cell: (x) => blockLink(x.height) },
    { label: t('col.kind'), cell: (x) => el('span', { class: 'tag', text: show(x.kind) }) },
    { label: t('col.from'), cell: (x) => addrLink(x.sender) },
    { label: t('col.to'), cell: (x) => addrLink(x.recipient) },
    { label: t('col.amount'), cell: (x) => el('span', { class: 'num', text: fmt(x.amount) }) },
    { label: t('col.fee'), cell: (x) => fmt(x.fee) },
  ].filter((c, i) => !(skip || []).includes(i));
  function pager(base, page, limit, total) {
    const pages = Math.max(1, Math.ceil(total / limit));
    return el('nav', { class: 'pager' },
      page > 1 ? link(base + '/' + (page - 1), '← ' + t('common.newer')) : el('span', { class: 'muted', text: '← ' + t('common.newer') }),
      el('span', { text: t('common.page', { page, pages }) }),
      page < pages ? link(base + '/' + (page + 1), t('common.older') + ' →') : el('span', { class: 'muted', text: t('common.older') + ' →' }));
  }
  const stat = (label, v, id) => el('div', { class: 'stat' }, el('div', { class: 'stat-label', text: label }), el('div', { class: 'stat-value', id }, v));
  const pageOf = (p) => Math.max(1, parseInt(p || '1', 10) || 1);

  const views = {};
  views.home = { live: true, async draw() {
    const [s, b, x] = await Promise.all([api('/api/stats'), api('/api/blocks?limit=8'), api('/api/txs?limit=8')]);
    const top = s.latest_block;
    return el('div', { class: 'stack' },
      el('div', { class: 'stats' },
        stat(t('ov.height'), fmt(s.height), 'ex-height'),
        stat(t('ov.head'), top ? link('#/block/' + top.hash, top.hash, 'mono wrap') : '—', 'ex-head'),
        stat(t('ov.transactions'), fmt(s.total_transactions)),
        stat(t('ov.supply'), fmt(s.total_supply) + ' ' + (s.native_symbol || '')),
        stat(t('ov.validators'), fmt(s.validators)),
        stat(t('ov.accounts'), fmt(s.accounts)),
        stat(t('nav.contracts'), fmt(s.contracts))),
      el('div', { class: 'two' },
        section(t('ov.latest_blocks'), table(b.items, blockColumns()), link('#/blocks', t('common.all_blocks') + ' →', 'more')),
        section(t('ov.latest_txs'), x.items.length ? table(x.items, txColumns([4, 6])) : note(t('common.none')), link('#/txs', t('common.all_txs') + ' →', 'more'))),
      section(t('ex.stats'), kv(Object.fromEntries(Object.entries(s).filter(([k]) => k !== 'latest_block')))));
  } };
  views.blocks = { live: true, async draw(p) {
    const page = pageOf(p);
    const b = await api('/api/blocks?limit=20&page=' + page);
    return section(t('nav.blocks') + ' · ' + fmt(b.total), table(b.items, blockColumns()), pager('#/blocks', page, 20, b.total));
  } };
  views.txs = { live: true, async draw(p) {
    const page = pageOf(p);
    const x = await api('/api/txs?limit=25&page=' + page);
    return section(t('nav.txs') + ' · ' + fmt(x.total), x.items.length ? table(x.items, txColumns()) : note(t('common.none')), pager('#/txs', page, 25, x.total));
  } };
  views.block = { live: false, async draw(id) {
    const b = await api('/api/block/' + encodeURIComponent(id));
    const { txs, shard_roots: shards, ...summary } = b;
    return el('div', { class: 'stack' },
      section(t('block.title', { height: fmt(b.height) }),
        el('nav', { class: 'pager' }, b.height > 1 ? link('#/block/' + (b.height - 1), '← ' + t('block.parent')) : el('span'),
          head.height && b.height < head.height ? link('#/block/' + (b.height + 1), t('block.child') + ' →') : el('span')),
        kv(summary)),
      section(t('block.txs', { n: txs.length }), txs.length ? table(txs, txColumns([1])) : note(t('common.none'))),
      section(t('block.shards'), value('shard_roots', shards, 0)));
  } };
  views.tx = { live: false, async draw(hash) {
    const x = await api('/api/tx/' + encodeURIComponent(hash));
    const { raw, ...summary } = x;
    return el('div', { class: 'stack' }, section(t('tx.title'), kv(summary)),
      section(t('tx.raw'), el('pre', { class: 'json', text: JSON.stringify(raw, null, 2) })));
  } };
  views.address = { live: true, async draw(addr, p) {
    const page = pageOf(p);
    const a = await api('/api/address/' + encodeURIComponent(addr) + (addr.startsWith('kelv1') ? '?limit=25&page=' + page : ''));
    const { transactions: txs, ...rest } = a;
    return el('div', { class: 'stack' },
      section(t('ex.address'), el('p', { class: 'mono wrap', text: a.address }),
        el('p', { class: 'balance', id: 'ex-balance' }, fmt(a.balance), ' ', el('span', { class: 'muted', text: 'ZUQ' })), kv(rest)),
      txs ? section(t('acct.history') + ' · ' + fmt(txs.total), txs.items.length ? table(txs.items, txColumns()) : note(t('common.none')),
        pager('#/address/' + addr, page, 25, txs.total)) : null);
  } };
  views.validators = { live: true, async draw() { return section(t('ex.validators'), kv(await api('/api/validators'))); } };
  views.search = { live: false, async draw(term) {
    const r = await api('/api/search?q=' + encodeURIComponent(decodeURIComponent(term || '')));
    const target = { block: '#/block/', transaction: '#/tx/', account: '#/address/', contract: '#/address/', evm_account: '#/address/' }[r.type];
    if (target) { location.replace(target + r.value); return null; }
    return section(t('search.result'), kv(r));
  } };

  function current() {
    const parts = location.hash.replace(/^#\/?/, '').split('/').filter(Boolean);
    const name = parts[0] || 'home';
    return views[name] ? [name, parts.slice(1)] : ['home', []];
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
  async function poll() {
    try {
      const s = await api('/api/stats');
      const hash = s.latest_block ? s.latest_block.hash : null;
      const changed = s.height !== head.height || hash !== head.hash;
      head.height = s.height;
      head.hash = hash;
      document.getElementById('live-height').textContent = fmt(s.height);
      const h = document.getElementById('live-head');
      h.textContent = hash ? short(hash, 12) : '—';
      h.title = hash || '';
      document.getElementById('live-updated').textContent = t('live.checked', { time: new Date().toLocaleTimeString() });
      document.getElementById('live-state').classList.remove('offline');
      if (changed && head.seen++ > 0) render(true);
    } catch (e) {
      document.getElementById('live-state').classList.add('offline');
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
