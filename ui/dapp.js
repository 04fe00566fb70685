// The wallet page: an ML-DSA-65 key made or imported in the browser (kept in memory, stored only
// encrypted), address and balance, faucet claims, and transfers signed here in the chain's
// transaction format and relayed through the dashboard.
(function () {
  'use strict';
  const Z = window.Zavelo;
  const I = window.I18N;
  const t = (k, v) => I.t(k, v);
  const $ = (id) => document.getElementById(id);
  const TX_CHAIN_ID = 'kelvarin-local-devnet-10';
  const FEE = 1;
  const VAULT_KEY = 'zuq.vault.v13';
  const PBKDF2_ROUNDS = 310000;

  let key = null;        // the wallet of ZuqWallet: address, public_key, sign()
  let network = null;    // the overview: tx_format, chain_id
  let account = null;

  function say(id, text, kind) {
    const n = $(id);
    n.className = 'result ' + (kind || '');
    n.replaceChildren(...(Array.isArray(text) ? text : [text]));
  }

  // ---- keys ----
  function useKey(k, message) {
    key = k;
    $('key-info').classList.remove('hidden');
    $('key-forget').classList.remove('hidden');
    const a = $('wallet-address');
    a.textContent = k.address;
    a.href = '/#/account/' + k.address;
    $('wallet-seed').textContent = k.seed;
    say('key-result', message, 'ok');
    refresh();
  }

  $('key-new').addEventListener('click', () => {
    if (!window.ZuqWallet) return;
    useKey(window.ZuqWallet.generate(), t('dapp.key_made'));
  });
  $('key-import').addEventListener('click', () => {
    try {
      useKey(window.ZuqWallet.importKey($('key-import-text').value), t('dapp.key_imported'));
      $('key-import-text').value = '';
    } catch (e) {
      say('key-result', t('common.error') + ' ' + e.message, 'bad');
    }
  });
  $('key-forget').addEventListener('click', () => {
    key = null;
    account = null;
    $('key-info').classList.add('hidden');
    $('key-forget').classList.add('hidden');
    $('wallet-seed').textContent = '';
    say('key-result', t('dapp.key_forgotten'));
    $('history').replaceChildren();
  });

  // The stored vault: the seed under AES-GCM with a key derived from the passphrase.
  async function vaultKey(pass, salt) {
    const base = await crypto.subtle.importKey('raw', Z.utf8(pass), 'PBKDF2', false, ['deriveKey']);
    return crypto.subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: PBKDF2_ROUNDS }, base,
      { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
  }
  $('vault-save').addEventListener('click', async () => {
    const pass = $('vault-pass').value;
    if (!key) return;
    if (pass.length < 12) return say('key-result', t('dapp.pass_short'), 'bad');
    const salt = crypto.getRandomValues(new Uint8Array(16));
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const ct = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, await vaultKey(pass, salt), Z.unhex(key.seed)));
    localStorage.setItem(VAULT_KEY, JSON.stringify({ v: 1, address: key.address, salt: Z.hex(salt), iv: Z.hex(iv), ct: Z.hex(ct) }));
    $('vault-pass').value = '';
    $('key-unlock').classList.remove('hidden');
    say('key-result', t('dapp.saved'), 'ok');
  });
  $('key-unlock').addEventListener('click', async () => {
    const stored = JSON.parse(localStorage.getItem(VAULT_KEY) || 'null');
    if (!stored) return;
    const pass = window.prompt(t('dapp.passphrase_for', { address: Z.short(stored.address, 12) }));
    if (!pass) return;
    try {
      const seed = new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv: Z.unhex(stored.iv) },
        await vaultKey(pass, Z.unhex(stored.salt)), Z.unhex(stored.ct)));
      useKey(window.ZuqWallet.fromSeed(seed), t('dapp.unlocked'));
    } catch (e) {
      say('key-result', t('dapp.wrong_pass'), 'bad');
    }
  });

  // ---- account ----
  async function refresh() {
    if (!key) return;
    try {
      account = await Z.api('/api/account/' + key.address);
      $('wallet-balance').textContent = Z.fmtInt(account.balance);
      $('wallet-nonce').textContent = Z.fmtInt(account.nonce);
      const h = await Z.api('/api/wallet/history/' + key.address);
      $('history').replaceChildren(h.items.length ? historyTable(h.items) : Z.el('p', { class: 'muted', text: t('common.none') }));
    } catch (e) {
      $('wallet-balance').textContent = '—';
    }
  }

  function historyTable(items) {
    const { el } = Z;
    return el('div', { class: 'tablewrap' }, el('table', { class: 'grid' },
      el('thead', {}, el('tr', {}, [t('col.hash'), t('col.block'), t('col.kind'), t('col.from'), t('col.to'), t('col.amount')].map((x) => el('th', { text: x })))),
      el('tbody', {}, items.map((x) => el('tr', {},
        el('td', {}, el('a', { class: 'mono', href: '/#/tx/' + x.hash, text: Z.short(x.hash) })),
        el('td', {}, el('a', { href: '/#/block/' + x.height, text: '#' + x.height })),
        el('td', { text: Z.show(x.kind) }),
        el('td', { class: 'mono', text: x.sender === key.address ? t('dapp.me') : Z.short(x.sender, 12) }),
        el('td', { class: 'mono', text: x.recipient === key.address ? t('dapp.me') : Z.short(x.recipient, 12) }),
        el('td', { class: 'num', text: Z.fmtInt(x.amount) }))))));
  }

  function committed(answer) {
    const { el } = Z;
    return [t('dapp.committed', { height: answer.height }), ' ',
      el('a', { class: 'mono', href: '/#/tx/' + answer.tx_hash, id: 'committed-tx', 'data-hash': answer.tx_hash, text: Z.short(answer.tx_hash) })];
  }

  // ---- faucet ----
  // The same claim from the page's own form or, on the public site, from the public faucet's note
  // (the public gateway hides the form there and answers the same path itself).
  async function claim(ev) {
    ev.preventDefault();
    if (!key) return say('zuq-browser-faucet-result', t('dapp.need_key'), 'bad');
    $('faucet-claim').disabled = true;
    $('zuq-public-faucet-claim').disabled = true;
    say('zuq-browser-faucet-result', t('dapp.claiming'));
    try {
      const answer = await Z.post('/api/faucet/claim', { address: key.address });
      say('zuq-browser-faucet-result', committed(answer), 'ok');
      await refresh();
    } catch (e) {
      say('zuq-browser-faucet-result', t('common.error') + ' ' + e.message, 'bad');
    } finally {
      $('faucet-claim').disabled = false;
      $('zuq-public-faucet-claim').disabled = false;
    }
  }
  $('zuq-faucet-form').addEventListener('submit', claim);
  $('zuq-public-faucet-claim').addEventListener('click', claim);

  // ---- transfers: the chain's document, signed over tag, zero byte and canonical body ----
  $('send-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (!key) return say('send-result', t('dapp.need_key'), 'bad');
    const recipient = $('send-to').value.trim();
    const amountText = $('send-amount').value.replace(/[\s_,]/g, '');
    if (!/^kelv1[0-9a-f]{40}$/.test(recipient)) return say('send-result', t('dapp.bad_recipient'), 'bad');
    if (!/^[1-9][0-9]{0,17}$/.test(amountText)) return say('send-result', t('dapp.bad_amount'), 'bad');
    $('send-go').disabled = true;
    say('send-result', t('dapp.signing'));
    try {
      network = network || (await Z.api('/api/overview'));
      account = await Z.api('/api/account/' + key.address);
      const body = {
        amount: BigInt(amountText),
        chain_id: typeof network.chain_id === 'string' ? network.chain_id : TX_CHAIN_ID,
        fee: FEE,
        kind: 'transfer',
        nonce: BigInt(account.nonce) + 1n,
        policy: {},
        recipient,
        sender: key.address,
      };
      const tag = network.tx_format === 'slim-v2' ? 'KELVARIN/DEVNET/TX/V2' : 'KELVARIN/DEVNET/TX/V1';
      const message = Z.concat(Z.utf8(tag), new Uint8Array([0]), Z.utf8(Z.canonical(body)));
      const signature = key.sign(message);
      if (!key.verify(message, signature)) throw new Error(t('dapp.sig_failed'));
      const tx = { ...body, auth: { algorithm: key.algorithm, public_key: key.public_key, signature } };
      $('send-doc').textContent = Z.canonical(tx);
      say('send-result', t('dapp.submitting'));
      const answer = await Z.post('/api/transactions/submit', { tx });
      say('send-result', committed(answer), 'ok');
      await refresh();
    } catch (e) {
      say('send-result', t('common.error') + ' ' + e.message, 'bad');
    } finally {
      $('send-go').disabled = false;
    }
  });

  // ---- start ----
  I.mount($('lang-select'), () => { if (key) refresh(); });
  if (!window.ZuqWallet) {
    $('wallet-missing').classList.remove('hidden');
    $('key-new').disabled = true;
  }
  if (localStorage.getItem(VAULT_KEY)) $('key-unlock').classList.remove('hidden');
  Z.api('/api/services').then((s) => {
    $('dapp-services').textContent = t(s.web_signed_transactions ? 'dapp.relay_on' : 'dapp.relay_off') +
      (s.faucet_claims ? '' : ' ' + t('dapp.faucet_off'));
  }).catch(() => {});
  Z.api('/api/overview').then((o) => { network = o; }).catch(() => {});
  setInterval(refresh, 5000);
})();
