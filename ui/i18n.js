// Page texts in the four languages of the community (en, ja, zh, ko). Elements carry
// data-i18n (text) or data-i18n-placeholder; scripts call I18N.t(key, values). The choice is
// kept in localStorage; a missing text falls back to English, then to the key.
(function () {
  'use strict';
  const LANGS = { en: 'English', ja: '日本語', zh: '中文', ko: '한국어' };
  const D = { en: {}, ja: {}, zh: {}, ko: {} };
  // key: [en, ja, zh, ko]
  const T = {
    'nav.overview': ['Overview', '概要', '概览', '개요'],
    'nav.blocks': ['Blocks', 'ブロック', '区块', '블록'],
    'nav.txs': ['Transactions', 'トランザクション', '交易', '트랜잭션'],
    'nav.staking': ['Staking', 'ステーキング', '质押', '스테이킹'],
    'nav.amm': ['AMM', 'AMM', 'AMM', 'AMM'],
    'nav.contracts': ['Contracts', 'コントラクト', '合约', '컨트랙트'],
    'nav.shards': ['Shards', 'シャード', '分片', '샤드'],
    'nav.shielded': ['Shielded pool', 'シールドプール', '隐私池', '차폐 풀'],
    'nav.network': ['Network', 'ネットワーク', '网络', '네트워크'],
    'nav.wallet': ['Wallet', 'ウォレット', '钱包', '지갑'],
    'search.placeholder': ['Height, block or transaction hash, address', 'ブロック高・ハッシュ・アドレス', '区块高度、哈希或地址', '블록 높이, 해시, 주소'],
    'search.go': ['Search', '検索', '搜索', '검색'],
    'search.result': ['Search result', '検索結果', '搜索结果', '검색 결과'],
    'live.label': ['Live', 'ライブ', '实时', '실시간'],
    'live.height': ['Height', 'ブロック高', '区块高度', '블록 높이'],
    'live.checked': ['checked {time}', '{time} 確認', '{time} 已检查', '{time} 확인'],
    'footer.note': ['Research devnet, not mainnet. Every figure comes from the validators\' chains, re-verified from genesis.', '研究用 devnet であり、メインネットではありません。数値はすべてジェネシスから再検証したバリデータのチェーンによるものです。', '研究用开发网，并非主网。所有数据均来自从创世区块重新验证的验证者链。', '연구용 devnet이며 메인넷이 아닙니다. 모든 수치는 제네시스부터 재검증한 검증자 체인에서 나옵니다.'],
    'footer.about': ['About', 'このサイトについて', '关于', '소개'],
    'common.loading': ['Loading…', '読み込み中…', '加载中…', '불러오는 중…'],
    'common.yes': ['yes', 'はい', '是', '예'],
    'common.no': ['no', 'いいえ', '否', '아니오'],
    'common.newer': ['Newer', '新しい', '较新', '최신'],
    'common.older': ['Older', '古い', '较旧', '이전'],
    'common.page': ['Page {page} of {pages}', '{page} / {pages} ページ', '第 {page} / {pages} 页', '{page} / {pages} 페이지'],
    'common.all_blocks': ['All blocks', 'すべてのブロック', '全部区块', '모든 블록'],
    'common.all_txs': ['All transactions', 'すべてのトランザクション', '全部交易', '모든 트랜잭션'],
    'common.none': ['Nothing here yet.', 'まだありません。', '暂无内容。', '아직 없습니다.'],
    'common.error': ['Error:', 'エラー:', '错误：', '오류:'],
    'common.online': ['online', 'オンライン', '在线', '온라인'],
    'common.offline': ['offline', 'オフライン', '离线', '오프라인'],
    'col.height': ['Height', 'ブロック高', '高度', '높이'],
    'col.hash': ['Hash', 'ハッシュ', '哈希', '해시'],
    'col.txs': ['Txs', 'Tx 数', '交易数', 'Tx 수'],
    'col.signatures': ['Signatures', '署名', '签名', '서명'],
    'col.certificate': ['Certificate', '証明書', '证书', '인증서'],
    'col.block': ['Block', 'ブロック', '区块', '블록'],
    'col.kind': ['Kind', '種類', '类型', '종류'],
    'col.from': ['From', '送信元', '发送方', '보낸 사람'],
    'col.to': ['To', '送信先', '接收方', '받는 사람'],
    'col.amount': ['Amount', '数量', '金额', '금액'],
    'col.fee': ['Fee', '手数料', '手续费', '수수료'],
    'col.node': ['Node', 'ノード', '节点', '노드'],
    'col.port': ['Port', 'ポート', '端口', '포트'],
    'col.state': ['State', '状態', '状态', '상태'],
    'col.head': ['Head', '先頭', '链头', '헤드'],
    'col.mode': ['Mode', 'モード', '模式', '모드'],
    'col.address': ['Address', 'アドレス', '地址', '주소'],
    'ov.height': ['Block height', 'ブロック高', '区块高度', '블록 높이'],
    'ov.head': ['Latest block', '最新ブロック', '最新区块', '최신 블록'],
    'ov.transactions': ['Transactions', 'トランザクション', '交易', '트랜잭션'],
    'ov.supply': ['Total supply', '総供給量', '总供应量', '총 공급량'],
    'ov.validators': ['Validators', 'バリデータ', '验证者', '검증자'],
    'ov.accounts': ['Accounts', 'アカウント', '账户', '계정'],
    'ov.condition': ['Network condition', 'ネットワーク状態', '网络状态', '네트워크 상태'],
    'ov.probes': ['Validators and probes', 'バリデータと疎通確認', '验证者与探测', '검증자와 점검'],
    'ov.latest_blocks': ['Latest blocks', '最新ブロック', '最新区块', '최신 블록'],
    'ov.latest_txs': ['Latest transactions', '最新トランザクション', '最新交易', '최신 트랜잭션'],
    'ov.network': ['Chain', 'チェーン', '链', '체인'],
    'ov.online': ['{n} online', '{n} 台オンライン', '{n} 个在线', '{n}개 온라인'],
    'ov.agreement': ['{m} online validators agree on the head; {q} are needed for a quorum.', '{m} 台のオンラインバリデータが先頭に合意しています（クォーラムには {q} 台が必要）。', '{m} 个在线验证者对链头一致；法定人数需要 {q} 个。', '온라인 검증자 {m}개가 헤드에 합의했습니다. 쿼럼에는 {q}개가 필요합니다.'],
    'cond.single': ['single node', '単一ノード', '单节点', '단일 노드'],
    'cond.quorum_observed': ['quorum observed', 'クォーラム確認', '已观察到法定人数', '쿼럼 확인'],
    'cond.degraded': ['degraded', '低下', '降级', '저하'],
    'cond.offline': ['offline', 'オフライン', '离线', '오프라인'],
    'block.title': ['Block {height}', 'ブロック {height}', '区块 {height}', '블록 {height}'],
    'block.parent': ['Parent', '前のブロック', '上一个区块', '이전 블록'],
    'block.child': ['Next', '次のブロック', '下一个区块', '다음 블록'],
    'block.txs': ['Transactions ({n})', 'トランザクション（{n}）', '交易（{n}）', '트랜잭션 ({n})'],
    'block.shards': ['Shard roots', 'シャードルート', '分片根', '샤드 루트'],
    'tx.title': ['Transaction', 'トランザクション', '交易', '트랜잭션'],
    'tx.proof': ['Inclusion proof', '包含証明', '包含证明', '포함 증명'],
    'tx.hash_ok': ['The hash matches the transaction document (computed in this page).', 'ハッシュはトランザクション文書と一致します（このページで計算）。', '哈希与交易文档一致（在本页计算）。', '해시가 트랜잭션 문서와 일치합니다(이 페이지에서 계산).'],
    'tx.hash_bad': ['The hash does NOT match the transaction document.', 'ハッシュがトランザクション文書と一致しません。', '哈希与交易文档不一致。', '해시가 트랜잭션 문서와 일치하지 않습니다.'],
    'tx.proof_ok': ['The Merkle proof leads to tx_root {root} of block {height} (checked in this page).', 'Merkle 証明はブロック {height} の tx_root {root} に至ります（このページで検証）。', 'Merkle 证明通向区块 {height} 的 tx_root {root}（在本页验证）。', 'Merkle 증명이 블록 {height}의 tx_root {root}에 도달합니다(이 페이지에서 검증).'],
    'tx.proof_bad': ['The Merkle proof does NOT lead to the block\'s tx_root.', 'Merkle 証明がブロックの tx_root に至りません。', 'Merkle 证明未能通向区块的 tx_root。', 'Merkle 증명이 블록의 tx_root에 도달하지 않습니다.'],
    'tx.raw': ['Signed document', '署名済み文書', '已签名文档', '서명된 문서'],
    'acct.title': ['Account', 'アカウント', '账户', '계정'],
    'acct.history': ['Confirmed history', '確定済み履歴', '已确认历史', '확정된 내역'],
    'acct.staking': ['Staking', 'ステーキング', '质押', '스테이킹'],
    'contract.title': ['Contract', 'コントラクト', '合约', '컨트랙트'],
    'staking.title': ['Staking overview', 'ステーキング概要', '质押概览', '스테이킹 개요'],
    'staking.agents': ['Agent delegations', 'エージェント委任', '代理委托', '에이전트 위임'],
    'amm.pools': ['AMM pools', 'AMM プール', 'AMM 池', 'AMM 풀'],
    'amm.quote_title': ['Swap quote', 'スワップ見積もり', '兑换报价', '스왑 견적'],
    'amm.quote': ['Quote', '見積もる', '报价', '견적'],
    'amm.asset_a': ['Asset A', '資産 A', '资产 A', '자산 A'],
    'amm.asset_b': ['Asset B', '資産 B', '资产 B', '자산 B'],
    'amm.asset_in': ['Pay in', '支払う資産', '支付资产', '지불 자산'],
    'amm.mode': ['Mode', 'モード', '模式', '모드'],
    'amm.amount': ['Amount', '数量', '数量', '수량'],
    'net.readiness': ['Readiness', '準備状況', '就绪情况', '준비 상태'],
    'net.p2p': ['P2P status', 'P2P 状態', 'P2P 状态', 'P2P 상태'],
    'net.health': ['Health', 'ヘルス', '健康状况', '상태 점검'],
    'net.parallel': ['Parallel execution plan', '並列実行計画', '并行执行计划', '병렬 실행 계획'],
    'net.services': ['Services', 'サービス', '服务', '서비스'],
    'ai.title': ['Assistant', 'アシスタント', '助手', '어시스턴트'],
    'ai.placeholder': ['Ask about the network…', 'ネットワークについて質問…', '询问关于网络的问题…', '네트워크에 대해 질문…'],
    'ai.ask': ['Ask', '質問', '提问', '질문'],
    'ai.thinking': ['Thinking…', '考え中…', '思考中…', '생각 중…'],
    'connect.online': ['Connected · height {height}', '接続中 · ブロック高 {height}', '已连接 · 高度 {height}', '연결됨 · 높이 {height}'],
    'connect.offline': ['Not connected', '未接続', '未连接', '연결 안 됨'],
    'dapp.title': ['ZUQ browser wallet', 'ZUQ ブラウザウォレット', 'ZUQ 浏览器钱包', 'ZUQ 브라우저 지갑'],
    'dapp.intro': ['Your ML-DSA-65 key is made and used in this page only. Transfers are signed here and relayed to the validators; the server never sees the key.', 'ML-DSA-65 の鍵はこのページの中だけで作られ使われます。送金はここで署名されバリデータに中継され、サーバーが鍵を見ることはありません。', '您的 ML-DSA-65 密钥只在本页生成和使用。转账在此签名后转发给验证者，服务器永远看不到密钥。', 'ML-DSA-65 키는 이 페이지 안에서만 만들어지고 쓰입니다. 송금은 여기서 서명되어 검증자에게 전달되며, 서버는 키를 보지 못합니다.'],
    'dapp.missing': ['The wallet script is missing from this server (zuq_wallet_v13.js); keys cannot be made here.', 'このサーバーにウォレットスクリプト（zuq_wallet_v13.js）がないため、鍵を作れません。', '此服务器缺少钱包脚本（zuq_wallet_v13.js），无法生成密钥。', '이 서버에 지갑 스크립트(zuq_wallet_v13.js)가 없어 키를 만들 수 없습니다.'],
    'dapp.key': ['Key', '鍵', '密钥', '키'],
    'dapp.key_new': ['Make a new key', '新しい鍵を作る', '生成新密钥', '새 키 만들기'],
    'dapp.key_unlock': ['Unlock saved key', '保存した鍵を開く', '解锁已保存的密钥', '저장된 키 열기'],
    'dapp.key_forget': ['Forget key', '鍵を忘れる', '忘记密钥', '키 지우기'],
    'dapp.import': ['Import a key', '鍵をインポート', '导入密钥', '키 가져오기'],
    'dapp.import_ph': ['64-digit seed, or a wallet file\'s private_key', '64 桁のシード、またはウォレットファイルの private_key', '64 位种子，或钱包文件中的 private_key', '64자리 시드 또는 지갑 파일의 private_key'],
    'dapp.import_go': ['Import', 'インポート', '导入', '가져오기'],
    'dapp.address': ['Address', 'アドレス', '地址', '주소'],
    'dapp.algorithm': ['Algorithm', 'アルゴリズム', '算法', '알고리즘'],
    'dapp.balance': ['Balance', '残高', '余额', '잔액'],
    'dapp.nonce': ['Nonce', 'ノンス', 'Nonce', '논스'],
    'dapp.save': ['Save in this browser (encrypted)', 'このブラウザに保存（暗号化）', '保存在此浏览器（加密）', '이 브라우저에 저장(암호화)'],
    'dapp.save_note': ['The key is encrypted with your passphrase (PBKDF2 and AES-GCM) before it is stored; it is never stored in clear.', '鍵はパスフレーズで暗号化（PBKDF2 と AES-GCM）してから保存され、平文では保存されません。', '密钥在保存前用您的口令加密（PBKDF2 和 AES-GCM），绝不以明文保存。', '키는 저장 전에 암호문(PBKDF2, AES-GCM)으로 암호화되며 평문으로 저장되지 않습니다.'],
    'dapp.passphrase': ['Passphrase (12 characters or more)', 'パスフレーズ（12 文字以上）', '口令（12 个字符以上）', '암호문(12자 이상)'],
    'dapp.save_go': ['Encrypt and save', '暗号化して保存', '加密并保存', '암호화하여 저장'],
    'dapp.reveal': ['Show the seed (back it up)', 'シードを表示（バックアップ）', '显示种子（备份）', '시드 보기(백업)'],
    'dapp.reveal_note': ['Anyone who sees this seed controls the account.', 'このシードを見た人はアカウントを操作できます。', '任何看到此种子的人都能控制该账户。', '이 시드를 본 사람은 누구나 계정을 제어할 수 있습니다.'],
    'dapp.faucet_tag': ['Devnet faucet', 'Devnet フォーセット', '开发网水龙头', 'Devnet 포셋'],
    'dapp.faucet': ['Faucet', 'フォーセット', '水龙头', '포셋'],
    'idx.faucet.002': ['The devnet faucet sends 10 ZUQ to an address, once a day.', 'Devnet フォーセットは 1 日 1 回、アドレスに 10 ZUQ を送ります。', '开发网水龙头每天一次向地址发送 10 ZUQ。', 'Devnet 포셋은 하루에 한 번 주소로 10 ZUQ를 보냅니다.'],
    'idx.faucet.010': ['The claim is finalised as a block of its own by the validators.', '請求はバリデータによって独立したブロックとして確定されます。', '领取由验证者作为独立区块最终确认。', '청구는 검증자가 별도의 블록으로 확정합니다.'],
    'dapp.claim': ['Claim 10 ZUQ', '10 ZUQ を受け取る', '领取 10 ZUQ', '10 ZUQ 받기'],
    'dapp.public_faucet': ['On the public site, claims go through the public faucet with its own limits per address and per visitor.', '公開サイトでは、アドレスごと・訪問者ごとの制限がある公開フォーセットを通して請求します。', '在公开站点上，领取通过公共水龙头进行，按地址和访客各有限制。', '공개 사이트에서는 주소별·방문자별 제한이 있는 공개 포셋을 통해 청구합니다.'],
    'dapp.send': ['Send ZUQ', 'ZUQ を送る', '发送 ZUQ', 'ZUQ 보내기'],
    'dapp.recipient': ['Recipient', '送信先', '接收方', '받는 사람'],
    'dapp.amount': ['Amount', '数量', '金额', '금액'],
    'dapp.fee': ['Fee: 1 ZUQ. The transfer is signed with ML-DSA-65 in this page.', '手数料: 1 ZUQ。送金はこのページで ML-DSA-65 により署名されます。', '手续费：1 ZUQ。转账在本页用 ML-DSA-65 签名。', '수수료: 1 ZUQ. 송금은 이 페이지에서 ML-DSA-65로 서명됩니다.'],
    'dapp.sign_send': ['Sign and send', '署名して送信', '签名并发送', '서명하고 보내기'],
    'dapp.signed_doc': ['Signed transaction', '署名済みトランザクション', '已签名交易', '서명된 트랜잭션'],
    'dapp.history': ['History', '履歴', '历史', '내역'],
    'dapp.key_made': ['A new key was made in this page. Save it encrypted or back up the seed.', '新しい鍵をこのページで作りました。暗号化して保存するか、シードをバックアップしてください。', '已在本页生成新密钥。请加密保存或备份种子。', '이 페이지에서 새 키를 만들었습니다. 암호화해 저장하거나 시드를 백업하세요.'],
    'dapp.key_imported': ['Key imported.', '鍵をインポートしました。', '密钥已导入。', '키를 가져왔습니다.'],
    'dapp.key_forgotten': ['The key was removed from this page.', '鍵をこのページから消去しました。', '密钥已从本页移除。', '이 페이지에서 키를 지웠습니다.'],
    'dapp.pass_short': ['The passphrase needs 12 characters or more.', 'パスフレーズは 12 文字以上必要です。', '口令至少需要 12 个字符。', '암호문은 12자 이상이어야 합니다.'],
    'dapp.saved': ['Saved encrypted in this browser.', 'このブラウザに暗号化して保存しました。', '已加密保存在此浏览器。', '이 브라우저에 암호화하여 저장했습니다.'],
    'dapp.passphrase_for': ['Passphrase for {address}', '{address} のパスフレーズ', '{address} 的口令', '{address}의 암호문'],
    'dapp.unlocked': ['Saved key unlocked.', '保存した鍵を開きました。', '已解锁保存的密钥。', '저장된 키를 열었습니다.'],
    'dapp.wrong_pass': ['Wrong passphrase.', 'パスフレーズが違います。', '口令错误。', '암호문이 틀렸습니다.'],
    'dapp.me': ['this wallet', 'このウォレット', '本钱包', '이 지갑'],
    'dapp.committed': ['Committed in block {height}:', 'ブロック {height} で確定:', '已在区块 {height} 确认：', '블록 {height}에서 확정:'],
    'dapp.need_key': ['Make or import a key first.', '先に鍵を作るかインポートしてください。', '请先生成或导入密钥。', '먼저 키를 만들거나 가져오세요.'],
    'dapp.claiming': ['Claiming… the validators finalise a block.', '請求中… バリデータがブロックを確定しています。', '领取中… 验证者正在确认区块。', '청구 중… 검증자가 블록을 확정하고 있습니다.'],
    'dapp.bad_recipient': ['The recipient must be a kelv1 address (45 characters, lower case).', '送信先は kelv1 アドレス（45 文字、小文字）である必要があります。', '接收方必须是 kelv1 地址（45 个字符，小写）。', '받는 사람은 kelv1 주소(45자, 소문자)여야 합니다.'],
    'dapp.bad_amount': ['The amount must be a whole number of ZUQ, at least 1.', '数量は 1 以上の整数の ZUQ で指定してください。', '金额必须是至少为 1 的整数 ZUQ。', '금액은 1 이상의 정수 ZUQ여야 합니다.'],
    'dapp.signing': ['Signing with ML-DSA-65…', 'ML-DSA-65 で署名中…', '正在用 ML-DSA-65 签名…', 'ML-DSA-65로 서명 중…'],
    'dapp.sig_failed': ['the signature did not verify in the page', '署名をページ内で検証できませんでした', '签名未能在页面内验证', '서명이 페이지 안에서 검증되지 않았습니다'],
    'dapp.submitting': ['Submitting… the validators finalise a block.', '送信中… バリデータがブロックを確定しています。', '提交中… 验证者正在确认区块。', '제출 중… 검증자가 블록을 확정하고 있습니다.'],
    'dapp.relay_on': ['This dashboard relays signed transactions.', 'このダッシュボードは署名済みトランザクションを中継します。', '此仪表盘会转发已签名交易。', '이 대시보드는 서명된 트랜잭션을 전달합니다.'],
    'dapp.relay_off': ['This dashboard is read-only: it relays no transactions.', 'このダッシュボードは読み取り専用で、トランザクションを中継しません。', '此仪表盘为只读，不转发交易。', '이 대시보드는 읽기 전용이며 트랜잭션을 전달하지 않습니다.'],
    'dapp.faucet_off': ['The faucet is off.', 'フォーセットは停止中です。', '水龙头已关闭。', '포셋이 꺼져 있습니다.'],
    'ex.title': ['Explorer', 'エクスプローラー', '浏览器', '익스플로러'],
    'ex.validators': ['Validators', 'バリデータ', '验证者', '검증자'],
    'ex.indexed': ['Indexed height {height}', 'インデックス済み {height}', '已索引高度 {height}', '색인된 높이 {height}'],
    'ex.address': ['Address', 'アドレス', '地址', '주소'],
    'ex.stats': ['Chain', 'チェーン', '链', '체인'],
  };
  const order = ['en', 'ja', 'zh', 'ko'];
  for (const [k, texts] of Object.entries(T)) order.forEach((l, i) => { D[l][k] = texts[i]; });

  function pick() {
    try {
      const saved = localStorage.getItem('zuq.lang');
      if (saved && D[saved]) return saved;
    } catch (e) { /* storage may be off */ }
    const nav = (navigator.language || 'en').slice(0, 2).toLowerCase();
    return D[nav] ? nav : 'en';
  }
  let lang = pick();

  function t(key, values) {
    let s = D[lang][key] ?? D.en[key] ?? key;
    for (const [k, v] of Object.entries(values || {})) s = s.split('{' + k + '}').join(String(v));
    return s;
  }

  function apply(root) {
    (root || document).querySelectorAll('[data-i18n]').forEach((n) => { n.textContent = t(n.dataset.i18n); });
    (root || document).querySelectorAll('[data-i18n-placeholder]').forEach((n) => { n.placeholder = t(n.dataset.i18nPlaceholder); });
    document.documentElement.lang = lang;
  }

  // Fills a language select, applies the texts and calls onChange after every switch.
  function mount(select, onChange) {
    if (select) {
      select.replaceChildren(...Object.entries(LANGS).map(([code, name]) => {
        const o = document.createElement('option');
        o.value = code;
        o.textContent = name;
        o.selected = code === lang;
        return o;
      }));
      select.addEventListener('change', () => {
        lang = D[select.value] ? select.value : 'en';
        try { localStorage.setItem('zuq.lang', lang); } catch (e) { /* not kept */ }
        apply();
        if (onChange) onChange(lang);
      });
    }
    apply();
  }

  window.I18N = { LANGS, t, apply, mount, get lang() { return lang; } };
})();
