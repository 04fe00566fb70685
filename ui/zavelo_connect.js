// The connection pill of the wallet page: which network this page talks to and its height,
// refreshed every few seconds.
(function () {
  'use strict';
  const Z = window.Zavelo;
  const I = window.I18N;
  const bar = document.querySelector('.topbar .grow');
  if (!Z || !I || !bar) return;
  const pill = Z.el('span', { class: 'pill', id: 'connect-state' }, Z.el('span', { class: 'dot' }), Z.el('span', { class: 'label' }));
  bar.append(pill);
  async function check() {
    try {
      const b = await Z.api('/api/blocks?limit=1');
      pill.classList.remove('offline');
      pill.querySelector('.label').textContent = I.t('connect.online', { height: Z.fmtInt(b.total) });
    } catch (e) {
      pill.classList.add('offline');
      pill.querySelector('.label').textContent = I.t('connect.offline');
    }
  }
  check();
  setInterval(check, 4000);
})();
