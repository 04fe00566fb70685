#include "support/fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelvarin_core/store/chain_files.hpp"
#include "support/chain_fixture.hpp"

namespace explorer_test {

namespace fx = kelvarin_fixture;
using kelvarin_core::json::List;
using kelvarin_core::json::Object;

std::string addr(int i) { return fx::address(i); }

NodeDir::NodeDir(std::filesystem::path dir, const std::string& genesis_tag)
    : dir_(std::move(dir)),
      chain_(fx::make_chain(6, genesis_tag)),
      store_((std::filesystem::create_directories(dir_), *kelvarin_core::store::NodeStore::open(dir_ / "chain.kv.sqlite3"))) {
    (void)store_.import_chain(chain_);
}

void NodeDir::add_blocks(int count, int txs_per_block) {
    for (int k = 0; k < count; ++k) {
        const i128 height = i128(chain_.get("blocks")->as_list()->size()) + 1;
        List txs;
        for (int t = 0; t < txs_per_block; ++t)
            txs.push_back(Json(Object{{"kind", Json("transfer")},
                                      {"sender", Json(addr(t % 3))},
                                      {"recipient", Json(addr(3 + t % 3))},
                                      {"amount", Json(i128(10 + t))},
                                      {"fee", Json(1)},
                                      {"nonce", Json(height * 100 + t)}}));
        add_block(std::move(txs));
    }
}

void NodeDir::add_block(List txs) {
    const i128 height = i128(chain_.get("blocks")->as_list()->size()) + 1;
    const Json prev = *chain_.get("state");
    const Json next = fx::next_state(prev, height);
    Object b;
    b["chain_id"] = Json(fx::CHAIN_ID);
    b["height"] = Json(height);
    b["parent_hash"] = Json(fx::tip_hash(chain_));
    b["tx_root"] = Json(kelvarin_core::json::digest(Json(txs)));
    b["transactions"] = Json(std::move(txs));
    b["shard_roots"] = Json::object();
    b["state_root"] = Json(kelvarin_core::json::digest(next));
    Json block = fx::with_hash(Json(std::move(b)));
    block.set("certificate", Json(List{Json("s1"), Json("s2"), Json("s3")}));
    (void)store_.append_block(block, prev, next);
    chain_.get_mut("blocks")->as_list_mut()->push_back(block);
    chain_.set("state", next);
}

void NodeDir::write_chain_json() const { (void)kelvarin_core::store::export_chain_json(dir_, chain_); }

std::string NodeDir::tip_hash() const { return fx::tip_hash(chain_); }

HttpReply http_raw(uint16_t port, const std::string& bytes) {
    HttpReply r;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return r;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, size_t(n));
    ::close(fd);
    const size_t split = all.find("\r\n\r\n");
    if (all.size() < 12 || split == std::string::npos) return r;
    r.status = std::stoi(all.substr(9, 3));
    r.head = all.substr(0, split);
    r.body = all.substr(split + 4);
    return r;
}

HttpReply http_get(uint16_t port, const std::string& target) {
    return http_raw(port, "GET " + target + " HTTP/1.0\r\nHost: x\r\n\r\n");
}

}  // namespace explorer_test
