// Outside browser wallets (extension or WalletConnect) cannot sign ZUQ transfers: the chain
// takes ML-DSA-65 signatures, which such wallets do not make. Pages ask here and get a plain no.
(function () {
  'use strict';
  window.ZaveloWalletConnect = {
    available: false,
    reason: 'ZUQ transfers are signed with ML-DSA-65 by the wallet page itself (/dapp); outside wallets are not supported.',
  };
})();
