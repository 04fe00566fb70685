// The WalletConnect bridge is not part of this build (see wallet_connect.js); this file only
// marks that, so a page that loads it learns that no session can be opened.
(function () {
  'use strict';
  window.ZaveloWalletConnectWc = { available: false, open: () => Promise.reject(new Error('WalletConnect is not available')) };
})();
