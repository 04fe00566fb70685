#include "sampler/probe.hpp"

namespace zavelo_stability_sampler {

// The probe runs on the devnet host under the remote interpreter, reading only. The two
// placeholders are replaced by Python string literals (or None for the default home).
const char* const kProbeScriptTemplate = R"PY(
import datetime
import json
import pathlib
import sqlite3
import subprocess
import time
import urllib.request

NODE_HOME = __NODE_HOME__
TEST_ADDRESS = __TEST_ADDRESS__
RPC_URL = "http://127.0.0.1:18745/"
HINT_WORDS = ("disconnect", "peer", "error", "warn", "fail", "timeout")
P2P_KEYS = ("peers_connected", "peers_discovered", "block_announced", "block_received",
            "tx_announced", "tx_received", "dropped_invalid", "dropped_replay", "updated_at")


def text(v):
    return v.decode("utf-8") if isinstance(v, (bytes, bytearray)) else v


def open_ro(path):
    return sqlite3.connect(path.absolute().as_uri() + "?mode=ro", uri=True)


def node_record(con):
    rows = [(h, text(r)) for h, r in con.execute("SELECT height, state_root FROM heights").fetchall()]
    tip = max((h for h, _ in rows), default=0)
    tip_root = None
    for h, r in rows:
        if h == tip:
            tip_root = r
    tip_block = None
    if tip != 0:
        row = con.execute("SELECT block FROM blocks WHERE height = ?", (tip,)).fetchone()
        if row is not None:
            b = json.loads(text(row[0]))
            c = b.get("certificate", {})
            if isinstance(c, list):
                # Single-round voting certifies a block with the bare list of signed votes.
                c = {"mode": "signed-quorum", "prevotes": c}
            elif not isinstance(c, dict):
                c = {}
            pv = c.get("prevotes")
            tip_block = {
                "hash": b.get("hash"),
                "cert_mode": c.get("mode"),
                "n_prevotes": len(pv) if isinstance(pv, list) else pv,
                "n_precommits": len(c.get("precommits", [])),
                "round": c.get("round"),
                "n_tx": len(b.get("transactions", [])),
            }
    return {"tip_height": tip, "tip_root": tip_root, "roots": {str(h): r for h, r in rows}, "tip_block": tip_block}


def agreement(nodes):
    heights = sorted({int(h) for n in nodes.values() for h in n["roots"]})
    mismatch, finalized = [], 0
    for h in heights:
        key = str(h)
        # A node without the height shares the "no root" member with a null root.
        rs = {n["roots"].get(key) for n in nodes.values()}
        if len(rs) > 1:
            mismatch.append(h)
        if all(key in n["roots"] for n in nodes.values()) and len(rs) == 1 and None not in rs:
            finalized = h
    tips = [n["tip_height"] for n in nodes.values()]
    return {"mismatch_heights": mismatch, "finalized_height": finalized,
            "tip_min": min(tips), "tip_max": max(tips), "tip_lag": max(tips) - finalized}


def entry(con, field, key):
    row = con.execute("SELECT value FROM state_kv WHERE field = ? AND key = ?", (field, key)).fetchone()
    return None if row is None else text(row[0])


def log_hints(path):
    try:
        lines = path.read_bytes().decode("utf-8", errors="replace").splitlines()
    except Exception as e:
        return {"error": str(e)}
    hints = [l for l in lines if any(w in l.lower() for w in HINT_WORDS)]
    return {"log_lines": len(lines), "hint_lines": len(hints), "last_hints": hints[-3:]}


def cert(path):
    # A devnet on plain loopback HTTP has no certificates: that is a reading, not a failed probe.
    if not path.exists():
        return {"error": f"no certificate at {path}"}
    out = subprocess.run(["openssl", "x509", "-in", str(path), "-noout", "-enddate"],
                         capture_output=True, text=True, check=True).stdout.strip()
    date = out.split("=", 1)[1] if "=" in out else out
    end = datetime.datetime.strptime(date, "%b %d %H:%M:%S %Y %Z").replace(tzinfo=datetime.timezone.utc)
    left = (end - datetime.datetime.now(datetime.timezone.utc)).total_seconds() / 86400
    return {"not_after": end.isoformat(), "days_remaining": round(left, 2)}


def processes():
    out = subprocess.run(["ps", "-eo", "pid,%cpu,rss,etime,args"], capture_output=True, text=True,
                         check=True).stdout
    procs = {}
    for line in out.splitlines():
        if "kelvarin-node serve" in line and "--node" in line:
            parts = line.split(None, 4)
            key = "node" + parts[4].rsplit("--node", 1)[1].strip()
        elif "kelvarin-evm-rpc serve" in line:
            parts = line.split(None, 4)
            key = "evm_rpc"
        else:
            continue
        procs[key] = {"pid": int(parts[0]), "cpu_pct": float(parts[1]), "rss_kb": int(parts[2]), "etime": parts[3]}
    return procs


def system():
    mem = {}
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(("MemTotal", "MemAvailable", "SwapTotal", "SwapFree")):
                name, rest = line.split(":", 1)
                mem[name] = int(rest.split()[0])
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    return {"mem_kb": mem, "loadavg": load}


# The gateway is on loopback: a proxy from the environment must never carry these calls.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def rpc(method):
    values, ms, err = [], [], None
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": []}).encode()
    for _ in range(5):
        req = urllib.request.Request(RPC_URL, data=body, headers={"Content-Type": "application/json"}, method="POST")
        t0 = time.perf_counter()
        try:
            with OPENER.open(req, timeout=5) as resp:
                result = json.loads(resp.read()).get("result")
            elapsed = (time.perf_counter() - t0) * 1000
            values.append(result)
            ms.append(round(elapsed, 2))
        except Exception as e:
            err = str(e)
    srt = sorted(ms)
    return {"values": values, "ms": ms, "ms_median": srt[len(srt) // 2] if srt else None,
            "ms_max": max(ms) if ms else None, "error": err}


def main():
    ts = datetime.datetime.now(datetime.timezone.utc).isoformat()
    home = pathlib.Path(NODE_HOME) if NODE_HOME is not None else pathlib.Path.home() / "zavelo" / "home"
    network = json.loads((home / "network.json").read_text())
    genesis_hash = network["genesis_hash"]
    flags = {k: network.get(k) for k in ("tavro_resources", "ecdsa_mode", "evm_mode", "tx_format")}
    cons = [open_ro(home / f"node{i}" / "chain.kv.sqlite3") for i in range(4)]
    nodes = {f"node{i}": node_record(cons[i]) for i in range(4)}
    con0 = cons[0]
    reg = entry(con0, "keys", TEST_ADDRESS)
    ecdsa = {"registered": reg is not None, "entry": json.loads(reg) if reg else None,
             "balance": entry(con0, "balances", TEST_ADDRESS), "stake": entry(con0, "stakes", TEST_ADDRESS)}
    policies = []
    for (key,) in con0.execute("SELECT key FROM state_kv WHERE field = 'contracts'").fetchall():
        v = entry(con0, "contracts", key)
        if v and "asset_policy" in v:
            d = json.loads(v)
            policies.append({"contract": text(key), "asset_policy": d.get("asset_policy"), "last_call": d.get("last_call")})
    scalars = {text(f): text(v) for f, v in con0.execute("SELECT field, value FROM state_scalar").fetchall()}
    try:
        st = json.loads((home / "p2p_status.json").read_text())
        p2p = {k: st.get(k) for k in P2P_KEYS}
    except Exception as e:
        p2p = {"error": str(e)}
    logs = pathlib.Path.home() / ".pm2" / "logs"
    hints = {f"node{i}": log_hints(logs / f"zavelo-node{i}-error.log") for i in range(4)}
    certs = {"node0.pem": cert(home / "tls" / "node0.pem"), "ca.pem": cert(home / "tls" / "ca.pem")}
    reply = {
        "ts_utc": ts, "genesis_hash": genesis_hash, "flags": flags, "nodes": nodes,
        "agreement": agreement(nodes), "ecdsa": ecdsa, "stage4_asset_policy": policies,
        "state_scalars": scalars, "p2p": p2p, "log_hints": hints, "certs": certs,
        "processes": processes(), "system": system(),
        "evm_rpc": {"eth_chainId": rpc("eth_chainId"), "eth_blockNumber": rpc("eth_blockNumber")},
    }
    print(json.dumps(reply))


main()
)PY";

}  // namespace zavelo_stability_sampler
