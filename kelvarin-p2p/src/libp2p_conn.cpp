/*
 * Carries the swarm's frames over one peer connection as multiplexed libp2p streams. A TCP socket
 * is first secured with Noise and agreed on yamux. Outgoing frames are tagged with a protocol,
 * which decides the stream they open or reuse. Incoming yamux frames feed a stream's buffer, the
 * stream negotiates its protocol, and complete messages are translated into frames queued for the
 * swarm. Stream state is shared between reader, writer and circuit threads under one mutex, which
 * has to be released before a stream write, so streams must be looked up again afterwards.
 */
#include "kelvarin_p2p/libp2p_conn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "circuit_wire.hpp"

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_p2p/behaviour.hpp"
#include "kelvarin_p2p/multiaddr.hpp"
#include "kelvarin_p2p/noise.hpp"
#include "kelvarin_p2p/protobuf.hpp"

namespace kelvarin_p2p::libp2p {

using kelvarin_core::json::Json;
using kelvarin_core::json::List;
using kelvarin_core::json::Object;

// The length prefix counts the newline too: "na" goes out as 3, 'n', 'a', '\n'.
Bytes multistream_message(std::string_view text) {
    Bytes out;
    pb::put_uvarint(out, text.size() + 1);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back('\n');
    return out;
}

namespace {

// The swarm's frame bodies (see swarm.cpp): gossip subscriptions and messages, stem requests
// and replies.
constexpr uint8_t GOSSIP_SUBSCRIPTIONS = 1, GOSSIP_MESSAGE = 2, GOSSIP_CONTROL = 3;
constexpr uint8_t STEM_REQ = 0, STEM_RESP = 1;
constexpr uint8_t YAMUX_DATA = 0, YAMUX_WINDOW_UPDATE = 1, YAMUX_PING = 2, YAMUX_GO_AWAY = 3;
constexpr uint16_t SYN = 1, ACK = 2, FIN = 4, RST = 8;
// Kademlia message types.
constexpr uint64_t KAD_PUT_VALUE = 0, KAD_GET_VALUE = 1, KAD_FIND_NODE = 4, KAD_PING = 5;

using ReadFn = std::function<Result<void>(uint8_t*, size_t)>;
using WriteFn = std::function<Result<void>(ByteView)>;

// Reads the length a byte at a time, because bytes read past this message would be lost to
// whichever layer reads next. A length of zero is refused, so the text below has a last character
// to check.
Result<std::string> read_ms(const ReadFn& read) {
    Bytes len;
    for (;;) {
        uint8_t b = 0;
        if (auto r = read(&b, 1); !r) return std::unexpected(r.error());
        len.push_back(b);
        if (!(b & 0x80)) break;
        if (len.size() > 3) return err("multistream: bad length");
    }
    auto n = pb::get_uvarint(len);
    if (!n || n->first == 0 || n->first > 1024) return err("multistream: bad length");
    std::string text(size_t(n->first), '\0');
    if (auto r = read(reinterpret_cast<uint8_t*>(text.data()), text.size()); !r) return std::unexpected(r.error());
    if (text.back() != '\n') return err("multistream: message without newline");
    text.pop_back();
    return text;
}

// Sends the header and the proposal together to save a round trip. There is one proposal and no
// second choice: an answer other than its echo ends the attempt.
Result<void> select_as_dialer(const ReadFn& read, const WriteFn& write, std::string_view protocol) {
    Bytes out = multistream_message(MULTISTREAM);
    Bytes p = multistream_message(protocol);
    out.insert(out.end(), p.begin(), p.end());
    if (auto w = write(out); !w) return w;
    auto header = read_ms(read);
    if (!header) return std::unexpected(header.error());
    if (*header != MULTISTREAM) return err("multistream: unexpected header " + *header);
    auto answer = read_ms(read);
    if (!answer) return std::unexpected(answer.error());
    if (*answer != protocol) return err("multistream: " + std::string(protocol) + " refused");
    return {};
}

Result<void> select_as_listener(const ReadFn& read, const WriteFn& write, std::string_view protocol) {
    auto header = read_ms(read);
    if (!header) return std::unexpected(header.error());
    if (*header != MULTISTREAM) return err("multistream: unexpected header " + *header);
    if (auto w = write(multistream_message(MULTISTREAM)); !w) return w;
    // Answers "na" to each proposal that does not match, and gives up after eight so that a dialer
    // cannot keep the negotiation going forever.
    for (int tries = 0; tries < 8; ++tries) {
        auto proposal = read_ms(read);
        if (!proposal) return std::unexpected(proposal.error());
        if (*proposal == protocol) return write(multistream_message(protocol));
        if (auto w = write(multistream_message("na")); !w) return w;
    }
    return err("multistream: no common protocol");
}

// Twelve bytes, big-endian, starting with version 0. The last field depends on the type: the
// payload size for data, the credit granted for a window update, and a value to echo for a ping.
Bytes yamux_header(uint8_t type, uint16_t flags, uint32_t stream, uint32_t length) {
    return Bytes{0,
                 type,
                 uint8_t(flags >> 8),
                 uint8_t(flags),
                 uint8_t(stream >> 24),
                 uint8_t(stream >> 16),
                 uint8_t(stream >> 8),
                 uint8_t(stream),
                 uint8_t(length >> 24),
                 uint8_t(length >> 16),
                 uint8_t(length >> 8),
                 uint8_t(length)};
}

// The protocol name's length takes one byte, so a name must stay below 256 bytes. send_frame takes
// the same shape apart.
Bytes tagged(std::string_view protocol, ByteView body) {
    Bytes f;
    f.push_back(uint8_t(protocol.size()));
    f.insert(f.end(), protocol.begin(), protocol.end());
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

void put_u64(Bytes& out, uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
void put_b16(Bytes& out, ByteView b) {
    out.push_back(uint8_t(b.size() >> 8));
    out.push_back(uint8_t(b.size()));
    out.insert(out.end(), b.begin(), b.end());
}
void put_b32(Bytes& out, ByteView b) {
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(b.size() >> (8 * i)));
    out.insert(out.end(), b.begin(), b.end());
}

// Reads what the put_ helpers write. Once a read comes up short, ok stays false and later reads
// give zero or nothing, so a caller can read a whole record and check ok once at the end.
struct Cursor {
    ByteView in;
    size_t pos = 0;
    bool ok = true;
    // pos moves only after this check has passed, so it cannot get beyond the end and the
    // subtraction cannot wrap.
    bool need(size_t n) { return ok = ok && in.size() - pos >= n; }
    uint8_t u8() { return need(1) ? in[pos++] : 0; }
    uint64_t u64() {
        uint64_t v = 0;
        if (need(8))
            for (int i = 0; i < 8; ++i) v = (v << 8) | in[pos++];
        return v;
    }
    ByteView take(size_t n) {
        if (!need(n)) return {};
        auto v = in.subspan(pos, n);
        pos += n;
        return v;
    }
    ByteView b16() {
        if (!need(2)) return {};
        size_t n = (size_t(in[pos]) << 8) | in[pos + 1];
        pos += 2;
        return take(n);
    }
    ByteView b32() {
        if (!need(4)) return {};
        size_t n = 0;
        for (int i = 0; i < 4; ++i) n = (n << 8) | in[pos++];
        return take(n);
    }
};

// A complete uvarint-prefixed message at the front of `buf`: its bytes and the prefix length.
// None while incomplete; `too_big` set when the prefix announces more than we hold for anyone.
std::optional<std::pair<ByteView, size_t>> framed(ByteView buf, bool& too_big) {
    auto n = pb::get_uvarint(buf);
    if (!n) {
        // A 64-bit varint fits in ten bytes, so ten bytes without a value are broken rather than
        // incomplete.
        too_big = buf.size() >= 10;
        return std::nullopt;
    }
    if (n->first > MAX_MESSAGE) {
        too_big = true;
        return std::nullopt;
    }
    if (buf.size() - n->second < n->first) return std::nullopt;
    // The second number is the prefix and body together, ready for erasing: a 2-byte prefix before
    // a 300-byte body gives 302. The first is a view into `buf`, so it must be copied or used
    // before that erase.
    return std::pair{buf.subspan(n->second, size_t(n->first)), n->second + size_t(n->first)};
}

// Yamux over a Noise session on a TCP socket.
class NoisePath final : public FramePath {
public:
    explicit NoisePath(std::unique_ptr<noise::Session> s) : s_(std::move(s)) {}
    const PeerId& remote() const override { return s_->remote(); }
    // Returns an empty string when the socket has no peer address or one of another family.
    std::string remote_ip() const override {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        char buf[INET6_ADDRSTRLEN] = {};
        if (::getpeername(s_->fd(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
            if (ss.ss_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
            else if (ss.ss_family == AF_INET6)
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
        }
        return buf;
    }
    Result<void> write(ByteView frames) override { return s_->write(frames); }
    Result<void> read_exact(uint8_t* out, size_t n) override { return s_->read_exact(out, n); }
    void shutdown() override { s_->shutdown(); }

private:
    std::unique_ptr<noise::Session> s_;
};

// A stream the remote opened starts as Listening and waits for a proposal; one we opened starts as
// Proposing and waits for the answer. Both end up Open, where on_open_data takes over.
enum class Phase { Listening, Proposing, Open };

struct Stream {
    uint32_t id = 0;
    Phase phase = Phase::Listening;
    bool header_seen = false;
    std::string protocol;
    // Bytes received but not yet consumed. Negotiation messages, protocol messages and circuit
    // data all pass through this one buffer in order.
    Bytes in;
    Bytes pending;            // written before the remote accepted the protocol
    bool fin_pending = false;  // close our side once `pending` is out
    // How many bytes the remote still lets us send. stream_write takes from it and window updates
    // add to it.
    uint32_t send_window = YAMUX_WINDOW;
    bool remote_closed = false, local_closed = false;
    // A stream the remote opened gets its number from next_stem_ once its request is complete;
    // zero means it has not been passed to the swarm yet.
    uint64_t tag = 0;  // the swarm's request id of a stem request this stream carries
    // Marks the stream for removal. The sweep at the end of on_yamux_frame erases it, so code
    // still holding a reference to the stream can finish first.
    bool done = false;
    // A relayed circuit: once `piped`, the stream's bytes flow to and from `pipe`.
    std::shared_ptr<circuit::PipeEnd> pipe;
    bool piped = false;
    bool pipe_writing = false, pipe_fin = false;  // a thread is writing to the pipe; its end was passed on
    // Bytes taken from the stream for the pipe, and the most allowed; a limit of zero means none.
    uint64_t pipe_in = 0, pipe_limit = 0;
    Bytes scratch;
};

// What we answer streams for and name in identify.
constexpr std::string_view PROTOCOLS[] = {behaviour::GOSSIP_PROTOCOL, GOSSIP_V10, behaviour::IDENTIFY_PROTOCOL,
                                          IDENTIFY_PUSH, PING, behaviour::KAD_PROTOCOL, behaviour::STEM_PROTOCOL,
                                          AUTONAT, circuit::HOP, circuit::STOP, circuit::DCUTR};

// recv_frame belongs to one reader thread, send_frame to the writing side, and each relayed
// circuit has a pump thread. mu_ guards the stream table they share and is not recursive, so
// methods that lock it themselves must be called without it.
class Conn final : public transport::Link, private circuit::StreamHost {
public:
    // The initiator numbers its streams 1, 3, 5 and the other side 2, 4, 6, so both can open
    // streams at once without choosing the same id.
    Conn(std::unique_ptr<FramePath> session, bool initiator, const Keypair& local, bool relay_only)
        : session_(std::move(session)),
          next_stream_(initiator ? 1 : 2),
          local_key_(local.public_protobuf()),
          observed_ip_(session_->remote_ip()),
          relay_only_(relay_only) {}
    ~Conn() override {
        shutdown();
        std::vector<Pump> pumps;
        {
            std::lock_guard lk(mu_);
            // The pumps are taken out under the lock but joined without it, because a pump needs
            // mu_ to notice that the connection has closed.
            pumps.swap(pumps_);
        }
        for (auto& p : pumps) p.thread.join();
    }

    const PeerId& remote() const override { return session_->remote(); }
    std::string remote_ip() const override { return observed_ip_; }
    void shutdown() override {
        {
            std::lock_guard lk(mu_);
            // Set before the wake-up below, so a writer waiting for window finds the connection
            // closed and returns an error instead of going back to sleep.
            closed_ = true;
            // Circuits end with the connection that carries them, waking whoever reads their far end.
            for (auto& [id, s] : streams_)
                if (s.pipe) ::shutdown(s.pipe->fd, SHUT_RDWR);
        }
        window_cv_.notify_all();
        session_->shutdown();
    }
    Result<void> send_frame(ByteView frame) override;
    Result<Bytes> recv_frame() override;

private:
    // Stream writes. The writer thread may wait for window; the reader thread never does.
    Result<void> write_raw(ByteView bytes) { return session_->write(bytes); }
    // may_wait must be false on the reader thread. That thread is the one that reads window
    // updates, so if it waited for one here, none could arrive.
    Result<void> stream_write(uint32_t id, ByteView data, bool fin, bool may_wait);
    uint32_t open_stream(std::string_view protocol, Bytes first, bool fin, uint64_t tag,
                         std::shared_ptr<circuit::PipeEnd> pipe = nullptr);
    void reset_stream(uint32_t id);

    Result<void> on_yamux_frame();
    void advance(Stream& s);
    void on_open_data(Stream& s);
    void answer_identify(uint32_t id);
    Bytes identify_message() const;

    // Relayed circuits and hole punching (circuit_wire.cpp holds the protocol).
    uint32_t open(std::string_view protocol, Bytes first, uint64_t tag, std::shared_ptr<circuit::PipeEnd> pipe) override;
    // Small protocol messages, written past the window as the reader thread's other answers are.
    void write(uint32_t id, ByteView data, bool fin) override { (void)stream_write(id, data, fin, false); }
    void reset(uint32_t id) override { reset_stream(id); }
    void bind(uint32_t id, std::shared_ptr<circuit::PipeEnd> end, circuit::Limit limit, ByteView answer) override;
    void to_swarm(std::string_view protocol, Bytes body) override { frames_.push_back(tagged(protocol, body)); }
    std::vector<Multiaddr> own_addrs() override;
    std::string remote_ip() override { return observed_ip_; }
    // The bytes are moved out, so a caller that still needs them must hand them back through
    // keep_scratch. A stream that is gone gives an empty result.
    Bytes take_scratch(uint32_t id) override {
        std::lock_guard lk(mu_);
        auto it = streams_.find(id);
        return it == streams_.end() ? Bytes{} : std::move(it->second.scratch);
    }
    void keep_scratch(uint32_t id, Bytes b) override {
        std::lock_guard lk(mu_);
        if (auto it = streams_.find(id); it != streams_.end()) it->second.scratch = std::move(b);
    }
    void pump(uint32_t id, std::shared_ptr<circuit::PipeEnd> end, std::chrono::steady_clock::time_point deadline,
              uint64_t limit);
    void relay_data(Stream& s);
    // An answered stream ends once the asker has closed its side; ours follows.
    void finish_when_asker_closed(uint32_t id);

    void gossip_in(ByteView rpc);
    Result<void> gossip_out(ByteView body);
    void identify_in(ByteView message);
    void kad_in(Stream& s, ByteView message);
    void kad_response_in(ByteView message);
    Result<void> kad_out(ByteView body);
    Result<void> autonat_out(ByteView body);
    void autonat_in(Stream& s, ByteView message, bool outbound);

    std::unique_ptr<FramePath> session_;
    std::mutex mu_;
    std::condition_variable window_cv_;
    bool closed_ = false;
    // A map, so adding or erasing one stream leaves references to the others valid while advance
    // and on_open_data hold theirs.
    std::map<uint32_t, Stream> streams_;
    // Its parity does not change, as ids grow by two, and it also serves to tell our streams from
    // the remote's.
    uint32_t next_stream_;
    Bytes local_key_;
    std::optional<Bytes> identify_;           // our identify message, once the swarm told us
    std::vector<uint32_t> identify_waiting_;  // streams asking before that
    std::optional<uint32_t> gossip_stream_;
    // The oldest comes first. Answers carry no stream id, so the swarm has to answer in the order
    // it was asked.
    std::deque<uint32_t> kad_waiting_;        // find-node streams awaiting the swarm's answer
    std::map<uint64_t, uint32_t> stem_in_;    // our ids of the remote's stem requests
    std::set<uint32_t> autonat_waiting_;      // dial-back requests awaiting the swarm's outcome
    std::string observed_ip_;                 // the remote's address as this socket sees it
    // Our pings: one stream, one 32-byte probe at a time.
    std::optional<uint32_t> ping_stream_;
    std::optional<std::chrono::steady_clock::time_point> ping_sent_;
    std::chrono::steady_clock::time_point last_ping_{};
    Bytes ping_probe_;
    bool ping_unsupported_ = false;
    // Starts at 1 because a tag of 0 marks a stream without a number.
    uint64_t next_stem_ = 1;
    std::deque<Bytes> frames_;                // for the swarm
    struct Pump {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Pump> pumps_;                 // one per relayed circuit
    // A relay-only node takes part in no hole punch: a direct connection is what it avoids.
    const bool relay_only_;

    // Used both for the list in our identify message and for answering proposals, so what we
    // announce and what we accept stay the same.
    bool speaks(std::string_view protocol) const {
        if (relay_only_ && protocol == circuit::DCUTR) return false;
        return std::find(std::begin(PROTOCOLS), std::end(PROTOCOLS), protocol) != std::end(PROTOCOLS);
    }
};

// ---- Writing ----

Result<void> Conn::stream_write(uint32_t id, ByteView data, bool fin, bool may_wait) {
    // Sends data in pieces of at most 64 KiB, with the end-of-stream flag on the last. 150 KiB
    // with enough window goes out as 64, 64 and 22 KiB. A stream that has vanished counts as
    // success and the data is dropped; a closed connection is an error.
    size_t at = 0;
    do {
        size_t n = 0;
        {
            std::unique_lock lk(mu_);
            // Waits for credit, but also wakes when the connection or the stream ends. An empty
            // write needs no credit, so a bare end of stream gets through even at a window of
            // zero.
            if (may_wait)
                window_cv_.wait(lk, [&] {
                    auto it = streams_.find(id);
                    return closed_ || it == streams_.end() || it->second.send_window > 0 || at == data.size();
                });
            auto it = streams_.find(id);
            if (closed_) return err("connection closed");
            if (it == streams_.end()) return {};
            n = std::min<size_t>(data.size() - at, 64 * 1024);
            if (may_wait) n = std::min<size_t>(n, it->second.send_window);
            // A write that may not wait can exceed the window. The count then stops at zero
            // instead of wrapping: 300 bytes against a credit of 100 leave 0.
            it->second.send_window -= uint32_t(std::min<size_t>(n, it->second.send_window));
            const bool last = at + n == data.size();
            if (last && fin) it->second.local_closed = true;
        }
        const bool last = at + n == data.size();
        Bytes frame = yamux_header(YAMUX_DATA, last && fin ? FIN : 0, id, uint32_t(n));
        frame.insert(frame.end(), data.begin() + long(at), data.begin() + long(at + n));
        // Written without the lock, so the reader can go on handling frames, window updates among
        // them, while this write blocks.
        if (auto w = write_raw(frame); !w) return w;
        at += n;
    } while (at < data.size());
    return {};
}

uint32_t Conn::open_stream(std::string_view protocol, Bytes first, bool fin, uint64_t tag,
                           std::shared_ptr<circuit::PipeEnd> pipe) {
    uint32_t id = 0;
    {
        std::lock_guard lk(mu_);
        // Number and table entry are made under one lock and before anything is written, so the
        // remote's answer cannot arrive for a stream the reader does not know.
        id = next_stream_;
        next_stream_ += 2;
        Stream s;
        s.id = id;
        s.phase = Phase::Proposing;
        s.protocol = std::string(protocol);
        // Held back until the remote accepts the protocol; advance sends it then, along with the
        // end of stream if asked for.
        s.pending = std::move(first);
        s.fin_pending = fin;
        s.tag = tag;
        s.pipe = std::move(pipe);
        streams_[id] = std::move(s);
    }
    // The opening frame, the multistream header and the proposal go out in a single write, so a
    // new stream costs no extra round trip.
    Bytes out = yamux_header(YAMUX_WINDOW_UPDATE, SYN, id, 0);
    Bytes ms = multistream_message(MULTISTREAM);
    Bytes p = multistream_message(protocol);
    ms.insert(ms.end(), p.begin(), p.end());
    Bytes h = yamux_header(YAMUX_DATA, 0, id, uint32_t(ms.size()));
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), ms.begin(), ms.end());
    {
        std::lock_guard lk(mu_);
        // The negotiation bytes count against the remote's window like any other data.
        if (auto it = streams_.find(id); it != streams_.end()) it->second.send_window -= uint32_t(ms.size());
    }
    (void)write_raw(out);
    return id;
}

// Takes mu_ itself, so it must be called without the lock. The wake-up lets a writer waiting on
// this stream see that it is gone.
void Conn::reset_stream(uint32_t id) {
    (void)write_raw(yamux_header(YAMUX_WINDOW_UPDATE, RST, id, 0));
    std::lock_guard lk(mu_);
    streams_.erase(id);
    window_cv_.notify_all();
}

Bytes Conn::identify_message() const { return identify_ ? *identify_ : Bytes{}; }

// The stream stays open until the asker closes it: a close sent right behind the answer can
// reach a peer still reading the protocol confirmation, which some peers then drop unread.
void Conn::answer_identify(uint32_t id) {
    (void)stream_write(id, pb::length_prefixed(*identify_), false, false);
    bool finish = false;
    {
        std::lock_guard lk(mu_);
        std::erase(identify_waiting_, id);
        // An asker that closed while it was on the waiting list was left alone by on_open_data. No
        // further frame from it need come, so its stream is finished here.
        if (auto it = streams_.find(id); it != streams_.end() && it->second.remote_closed && !it->second.local_closed) {
            finish = true;
            streams_.erase(it);
        }
    }
    if (finish) (void)write_raw(yamux_header(YAMUX_DATA, FIN, id, 0));
}

// ---- From the swarm ----

Result<void> Conn::send_frame(ByteView frame) {
    // A frame too short for the name it announces is dropped and reported as success, so it does
    // not end the connection.
    if (frame.empty() || frame.size() < 1 + size_t(frame[0])) return {};
    const std::string_view protocol = as_text(frame.subspan(1, frame[0]));
    const ByteView body = frame.subspan(1 + frame[0]);
    if (protocol == behaviour::GOSSIP_PROTOCOL) return gossip_out(body);
    if (protocol == behaviour::KAD_PROTOCOL) return kad_out(body);
    if (protocol == AUTONAT) return autonat_out(body);
    if (protocol == circuit::HOP || protocol == circuit::STOP || protocol == circuit::DCUTR) {
        circuit::on_swarm_frame(*this, protocol, body);
        return {};
    }
    if (protocol == PING) {
        // [interval seconds u32][timeout seconds u32]: ping when the interval has passed; a
        // probe unanswered past the timeout ends the connection.
        if (body.size() != 8) return {};
        auto u32 = [&](size_t at) {
            return std::chrono::seconds((uint32_t(body[at]) << 24) | (uint32_t(body[at + 1]) << 16) |
                                        (uint32_t(body[at + 2]) << 8) | body[at + 3]);
        };
        const auto now = std::chrono::steady_clock::now();
        Bytes probe(32);
        std::optional<uint32_t> stream;
        {
            std::lock_guard lk(mu_);
            // Covers a peer that answered "na" as well as one that reset the stream. Without
            // clearing ping_sent_, the probe it will not answer would later count as a timeout.
            if (ping_stream_ && !streams_.contains(*ping_stream_)) {
                // The peer refused or ended the ping stream: it is not judged by pings.
                ping_unsupported_ = true;
                ping_stream_.reset();
                ping_sent_.reset();
            }
            if (ping_unsupported_) return {};
            if (ping_sent_) {
                // Checked when the swarm sends its next ping frame, not by a timer. With a timeout
                // of 20 seconds, a probe sent 21 seconds ago ends the connection at that frame.
                if (now - *ping_sent_ > u32(4)) {
                    // Closes by hand because mu_ is held here and shutdown() would try to lock it
                    // again.
                    closed_ = true;
                    window_cv_.notify_all();
                    session_->shutdown();
                    return err("ping timed out");
                }
                // One probe is in flight at a time; nothing new is sent until it is answered.
                return {};
            }
            if (now - last_ping_ < u32(0)) return {};
            // Random bytes, so that on_open_data can tell the echo of this probe from anything
            // else the peer sends.
            random_bytes(probe);
            ping_probe_ = probe;
            ping_sent_ = now;
            last_ping_ = now;
            stream = ping_stream_;
        }
        if (!stream) {
            // Called after the lock is released, since open_stream locks mu_ itself. The probe
            // waits in the stream's pending bytes until the peer accepts the ping protocol.
            uint32_t id = open_stream(PING, probe, false, 0);
            std::lock_guard lk(mu_);
            ping_stream_ = id;
            return {};
        }
        return stream_write(*stream, probe, false, true);
    }
    if (protocol == behaviour::IDENTIFY_PROTOCOL) {
        // The swarm's greeting: what we tell peers about ourselves. Build the identify message
        // once, answer those who asked early, and ask the remote in turn.
        auto doc = Json::parse(as_text(body));
        if (!doc || !doc->is_object()) return {};
        pb::Writer w;
        w.bytes_field(1, local_key_);
        if (const Json* l = doc->get("listen_addrs"); l && l->is_list())
            for (const auto& a : *l->as_list())
                if (a.is_str())
                    if (auto m = Multiaddr::parse(*a.as_str()))
                        if (auto b = m->to_bytes()) w.bytes_field(2, *b);
        for (std::string_view p : PROTOCOLS)
            if (speaks(p)) w.string_field(3, p);
        if (const Json* v = doc->get("protocol_version"); v && v->is_str()) w.string_field(5, *v->as_str());
        if (const Json* v = doc->get("agent_version"); v && v->is_str()) w.string_field(6, *v->as_str());
        std::vector<uint32_t> waiting;
        bool first = false, changed = false;
        {
            std::lock_guard lk(mu_);
            first = !identify_;
            // Compared before identify_ is overwritten. The first greeting asks the remote for its
            // identity, a later one with new content is pushed, and an identical one sends nothing
            // more.
            changed = !first && *identify_ != w.out;
            identify_ = w.out;
            // Copied rather than moved out: on_open_data checks the list to see whether a stream
            // still has its answer coming.
            waiting = identify_waiting_;  // each leaves the list once answered
        }
        for (uint32_t id : waiting) answer_identify(id);
        if (first) open_stream(behaviour::IDENTIFY_PROTOCOL, {}, true, 0);
        if (changed) open_stream(IDENTIFY_PUSH, pb::length_prefixed(w.out), true, 0);
        return {};
    }
    if (protocol == behaviour::STEM_PROTOCOL) {
        // A stem body is one kind byte, an 8-byte id and the payload. The id is the swarm's for a
        // request and this connection's own for a response.
        Cursor c{body};
        const uint8_t kind = c.u8();
        const uint64_t id = c.u64();
        if (!c.ok) return {};
        Bytes rest(body.begin() + long(c.pos), body.end());
        if (kind == STEM_REQ) {
            // The request is sent and our side closed at once, as the end of the stream is what
            // marks the end of the message. The id travels as the stream's tag and comes back with
            // the reply.
            open_stream(behaviour::STEM_PROTOCOL, std::move(rest), true, id);
        } else if (kind == STEM_RESP) {
            std::optional<uint32_t> stream;
            {
                std::lock_guard lk(mu_);
                // Turns the number given out by on_open_data back into its stream. The entry is
                // removed, so a second response to the same request is dropped.
                if (auto it = stem_in_.find(id); it != stem_in_.end()) {
                    stream = it->second;
                    stem_in_.erase(it);
                }
            }
            if (!stream) return {};
            auto w = stream_write(*stream, rest, true, true);
            std::lock_guard lk(mu_);
            // The asker had closed its side before the request was passed on, so both sides are
            // closed now and no later frame need arrive to have the stream swept.
            if (auto it = streams_.find(*stream); it != streams_.end() && it->second.remote_closed) streams_.erase(it);
            return w;
        }
    }
    return {};
}

// Turns a gossip body from the swarm into a gossipsub protobuf and sends it on the one long-lived
// gossip stream, which the first message opens.
Result<void> Conn::gossip_out(ByteView body) {
    Cursor c{body};
    const uint8_t type = c.u8();
    pb::Writer rpc;
    if (type == GOSSIP_SUBSCRIPTIONS) {
        while (c.ok && c.pos < body.size()) {
            const bool sub = c.u8() != 0;
            ByteView topic = c.b16();
            // A cut-off entry ends the list, but the subscriptions read before it are still sent.
            if (!c.ok) break;
            pb::Writer so;
            so.varint_field(1, sub ? 1 : 0);
            so.bytes_field(2, topic);
            rpc.bytes_field(1, so.out);
        }
    } else if (type == GOSSIP_MESSAGE) {
        // The order of the reads is the format: gossip_in writes topic, author, number, data, key
        // and signature in the same order, so both must change together.
        ByteView topic = c.b16(), from = c.b16();
        const uint64_t seqno = c.u64();
        ByteView data = c.b32(), key = c.b16(), sig = c.b16();
        if (!c.ok) return {};
        Bytes seq;
        // Sent as eight big-endian bytes, the form gossip_in requires from others.
        put_u64(seq, seqno);
        pb::Writer m;
        m.bytes_field(1, from);
        m.bytes_field(2, data);
        m.bytes_field(3, seq);
        m.bytes_field(4, topic);
        m.bytes_field(5, sig);
        m.bytes_field(6, key);
        rpc.bytes_field(2, m.out);
    } else if (type == GOSSIP_CONTROL) {
        // The control bytes are protobuf already, so only the type byte in front is removed.
        rpc.bytes_field(3, body.subspan(1));
    } else {
        return {};
    }
    Bytes msg = pb::length_prefixed(rpc.out);
    std::optional<uint32_t> stream;
    {
        std::lock_guard lk(mu_);
        stream = gossip_stream_;
    }
    if (!stream) {
        // The opening message waits in the stream's pending bytes, so nothing is lost if the peer
        // is slow to accept.
        uint32_t id = open_stream(behaviour::GOSSIP_PROTOCOL, std::move(msg), false, 0);
        std::lock_guard lk(mu_);
        gossip_stream_ = id;
        return {};
    }
    bool queued = false;
    {
        std::lock_guard lk(mu_);
        auto it = streams_.find(*stream);
        if (it == streams_.end()) return {};  // refused or reset: this peer gets no gossip from us
        // Until the protocol is agreed, further messages join the pending bytes, in order. Written
        // directly, they would reach the peer in the middle of the negotiation.
        if (it->second.phase == Phase::Proposing) {
            it->second.pending.insert(it->second.pending.end(), msg.begin(), msg.end());
            queued = true;
        }
    }
    if (queued) return {};
    return stream_write(*stream, msg, false, true);
}

Result<void> Conn::kad_out(ByteView body) {
    auto doc = Json::parse(as_text(body));
    if (!doc || !doc->is_object()) return {};
    const Json* type = doc->get("type");
    if (type && *type == Json("find_node")) {
        pb::Writer m;
        m.varint_field(1, KAD_FIND_NODE);
        // Asks for the nodes close to the remote's own id.
        m.bytes_field(2, remote().bytes());
        open_stream(behaviour::KAD_PROTOCOL, pb::length_prefixed(m.out), false, 0);
        return {};
    }
    const bool value = type && *type == Json("value");
    if (!type || !(*type == Json("nodes") || value)) return {};
    std::optional<uint32_t> stream;
    {
        std::lock_guard lk(mu_);
        if (!kad_waiting_.empty()) {
            // Goes to the stream that has waited longest. It is taken off the list before the
            // answer is built, so each answer uses up one request.
            stream = kad_waiting_.front();
            kad_waiting_.pop_front();
        }
    }
    if (!stream) return {};
    pb::Writer m;
    m.varint_field(1, value ? KAD_GET_VALUE : KAD_FIND_NODE);
    if (value) {
        const Json* key = doc->get("key");
        auto key_bytes = key && key->is_str() ? kelvarin_core::hex::decode(*key->as_str()) : std::nullopt;
        // A key or record that is missing or not hex is left out, and the answer is sent without
        // it.
        if (key_bytes) m.bytes_field(2, *key_bytes);
        const Json* record = doc->get("record");
        auto record_bytes = record && record->is_str() ? kelvarin_core::hex::decode(*record->as_str()) : std::nullopt;
        if (record_bytes) m.bytes_field(3, *record_bytes);
    }
    if (const Json* peers = doc->get("peers"); peers && peers->is_list())
        for (const auto& p : *peers->as_list()) {
            const Json* id = p.get("id");
            const Json* addrs = p.get("addrs");
            if (!id || !id->is_str()) continue;
            auto peer = PeerId::parse(*id->as_str());
            // A peer whose id does not parse is left out alone; the others are still sent.
            if (!peer) continue;
            pb::Writer entry;
            entry.bytes_field(1, peer->bytes());
            if (addrs && addrs->is_list())
                for (const auto& a : *addrs->as_list())
                    if (a.is_str())
                        if (auto ma = Multiaddr::parse(*a.as_str()))
                            if (auto b = ma->to_bytes()) entry.bytes_field(2, *b);
            m.bytes_field(8, entry.out);
        }
    // Our side stays open after the answer. on_open_data finishes the stream once the remote has
    // closed its own.
    return stream_write(*stream, pb::length_prefixed(m.out), false, true);
}

// ---- From the wire ----

Result<Bytes> Conn::recv_frame() {
    // One yamux frame can yield several swarm frames or none, so queued ones are handed out first
    // and the wire is read until there is something to return.
    for (;;) {
        if (!frames_.empty()) {
            Bytes f = std::move(frames_.front());
            frames_.pop_front();
            return f;
        }
        // Errors returned from here concern the whole connection; trouble with one stream is
        // handled inside by a reset or a done mark.
        if (auto r = on_yamux_frame(); !r) {
            shutdown();
            return std::unexpected(r.error());
        }
    }
}

Result<void> Conn::on_yamux_frame() {
    uint8_t h[12];
    if (auto r = session_->read_exact(h, 12); !r) return r;
    if (h[0] != 0) return err("yamux: unknown version");
    const uint8_t type = h[1];
    const uint16_t flags = uint16_t((h[2] << 8) | h[3]);
    const uint32_t id = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
    const uint32_t length = (uint32_t(h[8]) << 24) | (uint32_t(h[9]) << 16) | (uint32_t(h[10]) << 8) | h[11];
    if (type == YAMUX_PING) {
        // The value in the length field is echoed so the remote can match the answer. Ping frames
        // carry no payload to read.
        if (flags & SYN) (void)write_raw(yamux_header(YAMUX_PING, ACK, 0, length));
        return {};
    }
    if (type == YAMUX_GO_AWAY) return err("yamux: remote went away");
    if (type != YAMUX_DATA && type != YAMUX_WINDOW_UPDATE) return err("yamux: unknown frame type");
    Bytes data;
    if (type == YAMUX_DATA) {
        // Checked before the buffer is sized, so the length a peer claims cannot make us allocate
        // more than one window.
        if (length > YAMUX_WINDOW) return err("yamux: frame beyond the receive window");
        data.resize(length);
        if (auto r = session_->read_exact(data.data(), length); !r) return r;
    }
    bool fresh = false, refuse = false;
    {
        std::lock_guard lk(mu_);
        auto it = streams_.find(id);
        if (flags & SYN) {
            // The remote opens streams of its own parity only.
            if (it != streams_.end() || (id % 2) == (next_stream_ % 2) || id == 0) return err("yamux: bad stream open");
            if (streams_.size() >= MAX_STREAMS) {
                // Only noted here, because the reset has to be written without the lock.
                refuse = true;
            } else {
                Stream s;
                s.id = id;
                streams_[id] = std::move(s);
                fresh = true;
            }
        } else if (it == streams_.end()) {
            // The payload has been read above, so the next read still begins at a frame header.
            return {};  // a stream we already dropped
        }
    }
    if (refuse) {
        (void)write_raw(yamux_header(YAMUX_WINDOW_UPDATE, RST, id, 0));
        return {};
    }
    if (fresh) (void)write_raw(yamux_header(YAMUX_WINDOW_UPDATE, ACK, id, 0));
    if (flags & RST) {
        std::lock_guard lk(mu_);
        // Shutting the pipe down wakes whoever is blocked reading at its ends; erasing the table
        // entry alone would not.
        if (auto r = streams_.find(id); r != streams_.end() && r->second.pipe) ::shutdown(r->second.pipe->fd, SHUT_RDWR);
        streams_.erase(id);
        window_cv_.notify_all();
        return {};
    }
    std::unique_lock lk(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return {};
    Stream& s = it->second;
    if (type == YAMUX_WINDOW_UPDATE) {
        s.send_window += length;
        window_cv_.notify_all();
    } else {
        // The 16 bytes leave room for the length prefix of a message of the largest size.
        // Exceeding this costs the peer one stream.
        if (s.in.size() + data.size() > MAX_MESSAGE + 16) {
            lk.unlock();
            reset_stream(id);
            return {};
        }
        // Many half-sent messages at once would hold many times the bound: the connection goes.
        size_t held = data.size();
        // The bytes waiting in all streams are summed before these are stored, so the total stays
        // within MAX_HELD_BYTES.
        for (const auto& [other_id, other] : streams_) held += other.in.size();
        if (held > MAX_HELD_BYTES) return err("yamux: peer keeps too many unfinished messages");
        s.in.insert(s.in.end(), data.begin(), data.end());
    }
    // Set after the data is stored, because one frame can bring both the last bytes and the end of
    // the stream.
    if (flags & FIN) s.remote_closed = true;
    lk.unlock();
    // Give the window back as soon as the bytes are ours; the per-message bound caps what we hold.
    if (type == YAMUX_DATA && length > 0) (void)write_raw(yamux_header(YAMUX_WINDOW_UPDATE, 0, id, length));
    lk.lock();
    // The lock was released for the window update, and another thread may have erased the stream
    // meanwhile, so the earlier reference is not used again.
    it = streams_.find(id);
    if (it == streams_.end()) return {};
    advance(it->second);
    // `advance` runs under the lock and only queues frames or marks work; the writes it needs
    // were made with the lock released inside it.
    // A finished stream is closed on our side too, so the peer can let go of it (over QUIC the
    // peer's stream credit comes back only then).
    std::vector<uint32_t> finish;
    for (auto d = streams_.begin(); d != streams_.end();) {
        if (!d->second.done) {
            ++d;
            continue;
        }
        // A side already closed gets no second end-of-stream frame. The ids are collected here and
        // written once the lock is released.
        if (!d->second.local_closed) finish.push_back(d->first);
        d = streams_.erase(d);
    }
    lk.unlock();
    for (uint32_t f : finish) (void)write_raw(yamux_header(YAMUX_DATA, FIN, f, 0));
    return {};
}

// Runs under mu_, releasing it around writes.
void Conn::advance(Stream& s) {
    // Kept by value: the stream may be erased while the lock is released, and then `s` can no
    // longer be asked for its id.
    const uint32_t id = s.id;
    // Called after each relock. A null result means the stream ended during the write, and the
    // loop and the last line both check for it.
    auto relock_stream = [&]() -> Stream* {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : &it->second;
    };
    Stream* sp = &s;
    while (sp && sp->phase != Phase::Open) {
        bool big = false;
        auto m = framed(sp->in, big);
        if (big) {
            sp->done = true;
            return;
        }
        if (!m) break;
        std::string text(as_text(m->first));
        // `text` was copied first because the framed view points into this buffer.
        sp->in.erase(sp->in.begin(), sp->in.begin() + long(m->second));
        if (text.empty() || text.back() != '\n') {
            sp->done = true;
            return;
        }
        text.pop_back();
        if (sp->phase == Phase::Proposing) {
            if (!sp->header_seen) {
                if (text != MULTISTREAM) {
                    sp->done = true;
                    return;
                }
                sp->header_seen = true;
                continue;
            }
            if (text != sp->protocol) {
                // Refused: the stream is dropped and what waited for it with it. A refused hole
                // punch is told to the swarm: the peer will not take part.
                if (sp->protocol == circuit::DCUTR)
                    frames_.push_back(
                        tagged(circuit::DCUTR, as_bytes(Json(Object{{"type", Json("refused")}}).canonical())));
                // The caller's lock object still counts itself as the owner, so each unlock here
                // and in the methods below must be paired with a lock before returning.
                mu_.unlock();
                (void)write_raw(yamux_header(YAMUX_WINDOW_UPDATE, RST, id, 0));
                mu_.lock();
                if ((sp = relock_stream())) sp->done = true;
                return;
            }
            // Opened before the pending bytes go out, so gossip_out stops adding to them; what it
            // writes from now on goes straight to the stream.
            sp->phase = Phase::Open;
            Bytes pending = std::move(sp->pending);
            const bool fin = sp->fin_pending;
            sp->pending.clear();
            // An identify request has nothing to send but its end of stream, so an empty pending
            // buffer still leads to a write when fin is set.
            if (!pending.empty() || fin) {
                mu_.unlock();
                (void)stream_write(id, pending, fin, false);
                mu_.lock();
                sp = relock_stream();
            }
            break;
        }
        // Listening.
        Bytes reply;
        if (!sp->header_seen) {
            if (text != MULTISTREAM) {
                sp->done = true;
                return;
            }
            sp->header_seen = true;
            reply = multistream_message(MULTISTREAM);
        } else {
            const bool ok = speaks(text);
            // "na" leaves the stream in the Listening phase, so the remote can propose something
            // else on it.
            reply = multistream_message(ok ? text : "na");
            if (ok) {
                sp->protocol = text;
                sp->phase = Phase::Open;
            }
        }
        mu_.unlock();
        (void)stream_write(id, reply, false, false);
        mu_.lock();
        sp = relock_stream();
        // An identify request has no body: agreeing on the protocol is the whole question, so it
        // is answered here and not in on_open_data.
        if (sp && sp->phase == Phase::Open && sp->protocol == behaviour::IDENTIFY_PROTOCOL) {
            if (identify_) {
                mu_.unlock();
                answer_identify(id);
                mu_.lock();
                sp = relock_stream();
            } else {
                // Our own identity is not known until the swarm's greeting arrives. send_frame
                // then answers everyone on this list.
                identify_waiting_.push_back(id);
            }
        }
    }
    // The remote may have sent its first message right behind the negotiation. Those bytes are in
    // the buffer already and may be the last to come, so they are handled now.
    if (sp && sp->phase == Phase::Open) on_open_data(*sp);
}

// Runs under mu_, releasing it around writes.
void Conn::on_open_data(Stream& s) {
    const uint32_t id = s.id;
    // Our own ids share the parity of next_stream_. Several protocols use the same name both ways,
    // and this decides whether a message is a request or an answer.
    const bool outbound = (id % 2) == (next_stream_ % 2);
    const std::string proto = s.protocol;
    // A piped stream carries circuit bytes that must not be read as protocol messages, whatever
    // protocol it started with.
    if (s.piped) return relay_data(s);
    if (proto == circuit::HOP || proto == circuit::STOP || proto == circuit::DCUTR) {
        for (;;) {
            bool big = false;
            auto m = framed(s.in, big);
            if (big) {
                s.done = true;
                return;
            }
            if (!m) break;
            // Copied, because the message leaves the buffer and the lock is released before the
            // handler sees it.
            Bytes msg(m->first.begin(), m->first.end());
            s.in.erase(s.in.begin(), s.in.begin() + long(m->second));
            const uint64_t tag = s.tag;
            mu_.unlock();
            circuit::on_stream_message(*this, proto, id, outbound, tag, msg);
            mu_.lock();
            auto it = streams_.find(id);
            if (it == streams_.end()) return;
            // The handler may have bound the stream to a pipe; whatever is left in the buffer then
            // belongs to the circuit.
            if (it->second.piped) return relay_data(it->second);
        }
        finish_when_asker_closed(id);
        return;
    }
    if (proto == PING && outbound) {
        if (s.in.size() >= 32) {
            // Bytes that do not match the probe are consumed but leave ping_sent_ in place, so the
            // timeout goes on running.
            if (std::equal(s.in.begin(), s.in.begin() + 32, ping_probe_.begin(), ping_probe_.end())) ping_sent_.reset();
            s.in.erase(s.in.begin(), s.in.begin() + 32);
        }
        if (s.remote_closed) {
            s.done = true;
            ping_stream_.reset();
        }
        return;
    }
    if (proto == PING) {
        // Probes are echoed in whole units of 32 bytes: of 70 bytes, 64 go back and 6 wait for the
        // rest.
        const size_t whole = s.in.size() / 32 * 32;
        if (whole > 0) {
            Bytes echo(s.in.begin(), s.in.begin() + long(whole));
            s.in.erase(s.in.begin(), s.in.begin() + long(whole));
            mu_.unlock();
            (void)stream_write(id, echo, false, false);
            mu_.lock();
        }
        // Looked up again, as the stream may have been erased while the echo was written.
        if (auto it = streams_.find(id); it != streams_.end() && it->second.remote_closed) {
            it->second.done = true;
            mu_.unlock();
            (void)stream_write(id, {}, true, false);
            mu_.lock();
        }
        return;
    }
    if (proto == behaviour::GOSSIP_PROTOCOL || proto == GOSSIP_V10) {
        for (;;) {
            bool big = false;
            auto m = framed(s.in, big);
            if (big) {
                // An oversized message cannot be skipped, because the next one's start is unknown,
                // so the stream is reset.
                s.done = true;
                mu_.unlock();
                (void)write_raw(yamux_header(YAMUX_WINDOW_UPDATE, RST, id, 0));
                mu_.lock();
                return;
            }
            if (!m) break;
            Bytes rpc(m->first.begin(), m->first.end());
            s.in.erase(s.in.begin(), s.in.begin() + long(m->second));
            gossip_in(rpc);
        }
        // Our own gossip stream is kept when the remote closes its half, since we still write on
        // it.
        if (s.remote_closed && !outbound) s.done = true;
        return;
    }
    if (proto == behaviour::IDENTIFY_PROTOCOL || proto == IDENTIFY_PUSH) {
        // Our request (or their push): the message ends with the stream.
        if ((outbound || proto == IDENTIFY_PUSH) && s.remote_closed) {
            bool big = false;
            if (auto m = framed(s.in, big)) identify_in(m->first);
            s.done = true;
        } else if (!outbound && proto == behaviour::IDENTIFY_PROTOCOL && s.remote_closed) {
            // An asker that closed before we knew our own identify still gets the answer; the
            // stream ends once it is written.
            if (std::find(identify_waiting_.begin(), identify_waiting_.end(), id) != identify_waiting_.end()) return;
            s.done = true;
            if (!s.local_closed) {
                mu_.unlock();
                (void)stream_write(id, {}, true, false);
                mu_.lock();
            }
        }
        return;
    }
    if (proto == behaviour::KAD_PROTOCOL) {
        bool big = false;
        auto m = framed(s.in, big);
        if (big) {
            s.done = true;
            return;
        }
        if (!m) {
            if (s.remote_closed) s.done = true;
            return;
        }
        Bytes msg(m->first.begin(), m->first.end());
        s.in.erase(s.in.begin(), s.in.begin() + long(m->second));
        // We ask one question per stream, so the first answer finishes it. A stream the remote
        // opened can carry further requests.
        if (outbound) {
            kad_response_in(msg);
            s.done = true;
            mu_.unlock();
            (void)stream_write(id, {}, true, false);
            mu_.lock();
        } else {
            kad_in(s, msg);
        }
        return;
    }
    if (proto == AUTONAT) {
        bool big = false;
        if (auto m = framed(s.in, big)) {
            Bytes msg(m->first.begin(), m->first.end());
            s.in.erase(s.in.begin(), s.in.begin() + long(m->second));
            autonat_in(s, msg, outbound);
        } else if (big) {
            s.done = true;
        }
        // The answer stays open until the asker closes, as identify's does.
        finish_when_asker_closed(id);
        return;
    }
    if (proto == behaviour::STEM_PROTOCOL) {
        // A stem message has no length prefix, so it is complete only when the sender closes its
        // side.
        if (!s.remote_closed) return;
        if (outbound) {
            Bytes body{STEM_RESP};
            put_u64(body, s.tag);
            body.insert(body.end(), s.in.begin(), s.in.end());
            frames_.push_back(tagged(behaviour::STEM_PROTOCOL, body));
            s.done = true;
        } else if (!s.local_closed && s.tag == 0) {
            s.tag = next_stem_++;
            stem_in_[s.tag] = id;
            Bytes body{STEM_REQ};
            put_u64(body, s.tag);
            body.insert(body.end(), s.in.begin(), s.in.end());
            frames_.push_back(tagged(behaviour::STEM_PROTOCOL, body));
        } else if (s.local_closed) {
            s.done = true;
        }
    }
}

// ---- Relayed circuits ----

uint32_t Conn::open(std::string_view protocol, Bytes first, uint64_t tag, std::shared_ptr<circuit::PipeEnd> pipe) {
    return open_stream(protocol, std::move(first), false, tag, std::move(pipe));
}

// Reads the addresses back out of our own identify message and leaves out relayed ones. The list
// is empty until the swarm's greeting has built that message.
std::vector<Multiaddr> Conn::own_addrs() {
    std::vector<Multiaddr> out;
    Bytes message;
    {
        std::lock_guard lk(mu_);
        if (identify_) message = *identify_;
    }
    pb::Reader r{message};
    while (auto f = r.next())
        if (f->number == 2 && f->wire_type == 2)
            if (auto m = Multiaddr::from_bytes(f->bytes); m && !m->has("p2p-circuit")) out.push_back(*m);
    return out;
}

// Joins a stream to its pipe, either the one passed in or the one given when the stream was
// opened. Without a pipe, or when already piped, nothing happens, so a stream gets one pump at
// most.
void Conn::bind(uint32_t id, std::shared_ptr<circuit::PipeEnd> end, circuit::Limit limit, ByteView answer) {
    std::unique_lock lk(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    if (end) it->second.pipe = std::move(end);
    if (!it->second.pipe || it->second.piped) return;
    // Piped before the answer goes out: the far side may send circuit bytes as soon as it reads
    // the answer, and none of them may be taken for a protocol message.
    it->second.piped = true;
    it->second.pipe_limit = limit.data;
    if (!answer.empty()) {
        lk.unlock();
        (void)stream_write(id, answer, false, false);
        lk.lock();
        // Writing the answer released the lock, so the stream may be gone by now.
        it = streams_.find(id);
        if (it == streams_.end()) return;
    }
    Stream& s = it->second;
    // A relay that stops reading fails our writes instead of holding this connection's reader.
    timeval tv{};
    tv.tv_sec = 20;
    ::setsockopt(s.pipe->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    tv.tv_sec = 1;  // the pump looks at its deadline and the connection this often
    ::setsockopt(s.pipe->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A duration of zero means no time limit, expressed as the latest possible moment.
    const auto deadline = limit.duration ? std::chrono::steady_clock::now() + std::chrono::seconds(limit.duration)
                                         : std::chrono::steady_clock::time_point::max();
    // After shutdown no new pump is started, as the destructor may already have collected the ones
    // it will join.
    if (!closed_) {
        // Pumps of ended circuits are joined as new ones start: a connection that lives for hours
        // keeps no finished thread for every circuit it ever carried.
        std::erase_if(pumps_, [](Pump& p) {
            if (!p.done->load()) return false;
            // The flag is set after pump has returned, so the thread needs mu_ no more and joining
            // it with the lock held cannot hang.
            p.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        pumps_.push_back(Pump{std::thread([this, id, pipe = s.pipe, deadline, data = limit.data, done] {
                                  pump(id, pipe, deadline, data);
                                  done->store(true);
                              }),
                              done});
    }
    // Circuit bytes may have arrived before or during the answer. No later frame need come to move
    // them, so they are passed on now.
    if (!s.in.empty() || s.remote_closed) relay_data(s);
}

// Pipe to stream. Ends on the pipe's end of data (our half closes), the circuit's limits (reset),
// or the connection's end.
void Conn::pump(uint32_t id, std::shared_ptr<circuit::PipeEnd> end, std::chrono::steady_clock::time_point deadline,
                uint64_t limit) {
    uint8_t buf[16 * 1024];
    uint64_t sent = 0;
    for (;;) {
        {
            std::lock_guard lk(mu_);
            // Looked at in each round, so the pump ends within about a second of the connection
            // closing or the stream being dropped.
            if (closed_ || !streams_.contains(id)) return;
        }
        if (std::chrono::steady_clock::now() >= deadline) return reset_stream(id);
        const ssize_t n = ::read(end->fd, buf, sizeof buf);
        if (n < 0) {
            // The one-second receive timeout ends up here, which gives a quiet circuit its regular
            // look at the deadline.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return reset_stream(id);
        }
        if (n == 0) {
            (void)stream_write(id, {}, true, true);
            std::lock_guard lk(mu_);
            // With both halves closed no further frame is expected, so the entry is removed here
            // instead of waiting for the reader's sweep.
            if (auto it = streams_.find(id); it != streams_.end() && it->second.remote_closed) streams_.erase(it);
            return;
        }
        sent += uint64_t(n);
        // The read that crosses the limit is not sent. With a limit of 100000, six full reads make
        // 98304 bytes, and a seventh full one resets the stream. Zero means no limit.
        if (limit && sent > limit) return reset_stream(id);
        // Waits for the remote's window, so a slow remote stops the pump from reading and the
        // pressure reaches the pipe's other end.
        if (!stream_write(id, ByteView(buf, size_t(n)), false, true)) return;
    }
}

// Runs under mu_, releasing it around the write.
void Conn::finish_when_asker_closed(uint32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second.remote_closed) return;
    // Marked before the lock is released. The reader's sweep removes the stream afterwards.
    it->second.done = true;
    if (!it->second.local_closed) {
        mu_.unlock();
        (void)stream_write(id, {}, true, false);
        mu_.lock();
    }
}

// Stream to pipe; runs under mu_, releasing it around the write.
// One writer at a time: bytes that arrive while another thread writes are taken by that thread,
// in order.
void Conn::relay_data(Stream& s) {
    const uint32_t id = s.id;
    // Whoever set the flag takes the new bytes in its next round. Two writers could put them into
    // the pipe in the wrong order.
    if (s.pipe_writing) return;
    s.pipe_writing = true;
    Stream* sp = &s;
    for (;;) {
        // The buffer is emptied under the lock and written without it; the loop then looks again
        // for bytes that came in during the write.
        Bytes data = std::move(sp->in);
        sp->in.clear();
        sp->pipe_in += data.size();
        // The count includes the bytes just taken, so a piece that crosses the limit is not
        // written at all and the stream is reset.
        const bool over = sp->pipe_limit && sp->pipe_in > sp->pipe_limit;
        const bool fin = sp->remote_closed && !sp->pipe_fin;
        if (data.empty() && !fin) break;
        sp->pipe_fin = sp->pipe_fin || fin;
        auto end = sp->pipe;
        mu_.unlock();
        const bool ok = !over && (data.empty() || transport::write_all(end->fd, data).has_value());
        // Passes on the remote's end of stream while leaving the other direction of the pipe open.
        // pipe_fin makes sure it happens once.
        if (ok && fin) ::shutdown(end->fd, SHUT_WR);
        if (!ok) reset_stream(id);
        mu_.lock();
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        sp = &it->second;
        if (!ok) break;
    }
    sp->pipe_writing = false;
    // One closed direction keeps the circuit alive; the stream is finished when both are closed.
    if (sp->remote_closed && sp->local_closed) sp->done = true;
}

void Conn::gossip_in(ByteView rpc) {
    pb::Reader r{rpc};
    // The type byte is there from the start, so a size above 1 means that at least one
    // subscription was read.
    Bytes subs{GOSSIP_SUBSCRIPTIONS};
    std::vector<Bytes> messages;
    while (auto f = r.next()) {
        if (f->wire_type != 2) continue;
        if (f->number == 1) {
            pb::Reader so{f->bytes};
            bool sub = false;
            std::optional<ByteView> topic;
            while (auto g = so.next()) {
                if (g->number == 1 && g->wire_type == 0) sub = g->varint != 0;
                if (g->number == 2 && g->wire_type == 2) topic = g->bytes;
            }
            // An entry that is broken or lacks a topic is skipped, and the rest of the message
            // still counts.
            if (!so.ok || !topic) continue;
            subs.push_back(sub ? 1 : 0);
            put_b16(subs, *topic);
        } else if (f->number == 2) {
            pb::Reader mr{f->bytes};
            ByteView from, data, seqno, topic, sig, key;
            while (auto g = mr.next()) {
                if (g->wire_type != 2) continue;
                switch (g->number) {
                    case 1: from = g->bytes; break;
                    case 2: data = g->bytes; break;
                    case 3: seqno = g->bytes; break;
                    case 4: topic = g->bytes; break;
                    case 5: sig = g->bytes; break;
                    case 6: key = g->bytes; break;
                    default: break;
                }
            }
            // Strict signing: author, 8-byte sequence number and signature are required; the key
            // may be left out when the author's id holds it.
            if (!mr.ok || from.empty() || seqno.size() != 8 || sig.empty()) continue;
            Bytes key_bytes(key.begin(), key.end());
            if (key_bytes.empty()) {
                auto author = PeerId::from_bytes(from);
                // Code 0 marks an id that holds the key itself, so its digest is the key. An id
                // that is a hash cannot give the key back, and the message is dropped.
                if (!author || author->code() != 0) continue;
                key_bytes.assign(author->digest().begin(), author->digest().end());
            }
            uint64_t seq = 0;
            for (uint8_t b : seqno) seq = (seq << 8) | b;
            Bytes body{GOSSIP_MESSAGE};
            put_b16(body, topic);
            put_b16(body, from);
            put_u64(body, seq);
            put_b32(body, data);
            put_b16(body, key_bytes);
            put_b16(body, sig);
            messages.push_back(std::move(body));
        } else if (f->number == 3) {
            // Passed on without parsing; the swarm's on_control reads the protobuf and penalises
            // broken ones.
            Bytes body{GOSSIP_CONTROL};
            body.insert(body.end(), f->bytes.begin(), f->bytes.end());
            messages.push_back(std::move(body));
        }
    }
    // All subscriptions of one message share a frame and are queued ahead of its messages,
    // wherever they stood in the protobuf.
    if (subs.size() > 1) frames_.push_back(tagged(behaviour::GOSSIP_PROTOCOL, subs));
    for (auto& m : messages) frames_.push_back(tagged(behaviour::GOSSIP_PROTOCOL, m));
}

void Conn::identify_in(ByteView message) {
    pb::Reader r{message};
    List addrs;
    std::string version, agent;
    Bytes key;
    while (auto f = r.next()) {
        if (f->wire_type != 2) continue;
        if (f->number == 1) key.assign(f->bytes.begin(), f->bytes.end());
        if (f->number == 2)
            if (auto m = Multiaddr::from_bytes(f->bytes)) addrs.emplace_back(m->to_string());
        if (f->number == 5) version = std::string(as_text(f->bytes));
        if (f->number == 6) agent = std::string(as_text(f->bytes));
    }
    // A message that breaks off tells the swarm nothing, even if some fields were read. Missing
    // fields of a whole message are reported as empty, and addresses that do not parse are left
    // out.
    if (!r.ok) return;
    Object doc{{"protocol_version", Json(version)},
               {"agent_version", Json(agent)},
               {"public_key", Json(kelvarin_core::hex::encode(key))},
               {"listen_addrs", Json(std::move(addrs))}};
    frames_.push_back(tagged(behaviour::IDENTIFY_PROTOCOL, as_bytes(Json(std::move(doc)).canonical())));
}

// Runs under mu_, releasing it around writes.
void Conn::kad_in(Stream& s, ByteView message) {
    const uint32_t id = s.id;
    pb::Reader r{message};
    // Protobuf writers may leave out a field whose value is zero, so a message without a type is a
    // put.
    uint64_t type = KAD_PUT_VALUE;
    Bytes key;
    while (auto f = r.next()) {
        if (f->number == 1 && f->wire_type == 0) type = f->varint;
        if (f->number == 2 && f->wire_type == 2) key.assign(f->bytes.begin(), f->bytes.end());
    }
    if (!r.ok) {
        s.done = true;
        return;
    }
    if (type == KAD_FIND_NODE || type == KAD_GET_VALUE) {
        // The swarm answers from its peer table and record store; the answer goes back on
        // this stream.
        kad_waiting_.push_back(id);
        Object req{{"type", Json(type == KAD_FIND_NODE ? "find_node" : "get_value")},
                   {"key", Json(kelvarin_core::hex::encode(key))}};
        frames_.push_back(tagged(behaviour::KAD_PROTOCOL, as_bytes(Json(std::move(req)).canonical())));
        return;
    }
    if (type == KAD_PUT_VALUE) {
        // A record is kept under its own key only.
        std::optional<ByteView> record;
        pb::Reader again{message};
        while (auto f = again.next())
            if (f->number == 3 && f->wire_type == 2) record = f->bytes;
        Bytes record_key;
        if (record) {
            pb::Reader rr{*record};
            while (auto f = rr.next())
                if (f->number == 1 && f->wire_type == 2) record_key.assign(f->bytes.begin(), f->bytes.end());
            // A record that does not parse is treated as no record, which the check below refuses.
            if (!rr.ok) record.reset();
        }
        // The key inside the record must equal the key of the request, and an empty key is
        // refused, so a record cannot be stored under a name it does not carry.
        if (!record || record_key != key || key.empty()) {
            s.done = true;
            mu_.unlock();
            (void)write_raw(yamux_header(YAMUX_WINDOW_UPDATE, RST, id, 0));
            mu_.lock();
            return;
        }
        Object put{{"type", Json("put_value")},
                   {"key", Json(kelvarin_core::hex::encode(key))},
                   {"record", Json(kelvarin_core::hex::encode(*record))}};
        frames_.push_back(tagged(behaviour::KAD_PROTOCOL, as_bytes(Json(std::move(put)).canonical())));
        // The answer to a store is the request itself.
        Bytes echo(message.begin(), message.end());
        mu_.unlock();
        (void)stream_write(id, pb::length_prefixed(echo), false, false);
        mu_.lock();
        return;
    }
    // Ping, and provider requests of a node that keeps no provider records: an empty answer of
    // the same type.
    pb::Writer m;
    m.varint_field(1, type);
    // A ping answer carries the type alone; the others repeat the key asked for.
    if (type != KAD_PING) m.bytes_field(2, key);
    mu_.unlock();
    (void)stream_write(id, pb::length_prefixed(m.out), false, false);
    mu_.lock();
}

// AutoNAT messages: type (0 dial, 1 dial response), dial {peer {id, addrs}}, response {status,
// text, addr}. Requests go to the swarm, which dials back and answers through `autonat_out`.
// Runs under mu_.
void Conn::autonat_in(Stream& s, ByteView message, bool outbound) {
    pb::Reader r{message};
    // Matches neither of the two known types, so a message without a type is ignored in both
    // directions.
    uint64_t type = 99;
    ByteView dial, response;
    while (auto f = r.next()) {
        if (f->number == 1 && f->wire_type == 0) type = f->varint;
        if (f->number == 2 && f->wire_type == 2) dial = f->bytes;
        if (f->number == 3 && f->wire_type == 2) response = f->bytes;
    }
    if (!r.ok) {
        s.done = true;
        return;
    }
    if (outbound) {
        if (type != 1) return;
        Object out{{"type", Json("dial_response")}};
        pb::Reader rr{response};
        while (auto f = rr.next()) {
            if (f->number == 1 && f->wire_type == 0) out.emplace("status", Json(int64_t(f->varint)));
            if (f->number == 2 && f->wire_type == 2) out.emplace("text", Json(std::string(as_text(f->bytes))));
            if (f->number == 3 && f->wire_type == 2)
                if (auto m = Multiaddr::from_bytes(f->bytes)) out.emplace("addr", Json(m->to_string()));
        }
        frames_.push_back(tagged(AUTONAT, as_bytes(Json(std::move(out)).canonical())));
        return;
    }
    // On a stream the remote opened, only a dial request makes sense; anything else is dropped
    // without an answer.
    if (type != 0) return;
    std::string peer;
    List addrs;
    pb::Reader dr{dial};
    while (auto f = dr.next()) {
        if (f->number != 1 || f->wire_type != 2) continue;
        pb::Reader pr{f->bytes};
        while (auto g = pr.next()) {
            if (g->wire_type != 2) continue;
            if (g->number == 1)
                if (auto id = PeerId::from_bytes(g->bytes)) peer = id->to_string();
            // At most 64 addresses are passed on, however many the request lists.
            if (g->number == 2 && addrs.size() < 64)
                if (auto m = Multiaddr::from_bytes(g->bytes)) addrs.emplace_back(m->to_string());
        }
    }
    // Answers come back in the order the dial-backs end, so each names its stream.
    autonat_waiting_.insert(s.id);
    // The observed address goes along with the claimed ones, so the swarm can see where the asker
    // really connects from.
    Object req{{"type", Json("dial")},          {"peer", Json(peer)},
               {"addrs", Json(std::move(addrs))}, {"observed", Json(observed_ip_)},
               {"stream", Json(int64_t(s.id))}};
    frames_.push_back(tagged(AUTONAT, as_bytes(Json(std::move(req)).canonical())));
}

// Sends either our own request to be dialled back, on a new stream, or the outcome of a dial-back
// to the stream that asked for it.
Result<void> Conn::autonat_out(ByteView body) {
    auto doc = Json::parse(as_text(body));
    if (!doc || !doc->is_object()) return {};
    const Json* type = doc->get("type");
    if (type && *type == Json("dial_request")) {
        pb::Writer peer;
        peer.bytes_field(1, PeerId::from_public_key(local_key_).bytes());
        if (const Json* l = doc->get("addrs"); l && l->is_list())
            for (const auto& a : *l->as_list())
                if (a.is_str())
                    if (auto m = Multiaddr::parse(*a.as_str()))
                        if (auto b = m->to_bytes()) peer.bytes_field(2, *b);
        pb::Writer dial;
        dial.bytes_field(1, peer.out);
        pb::Writer m;
        m.varint_field(1, 0);
        m.bytes_field(2, dial.out);
        open_stream(AUTONAT, pb::length_prefixed(m.out), false, 0);
        return {};
    }
    if (!type || !(*type == Json("dial_response"))) return {};
    std::optional<uint32_t> stream;
    if (const Json* sid = doc->get("stream"); sid && sid->is_int()) {
        std::lock_guard lk(mu_);
        // The id counts only if it is on the waiting list, and erasing it there means a request is
        // answered once and an unrelated stream is never written to.
        if (autonat_waiting_.erase(uint32_t(*sid->as_int())) == 1) stream = uint32_t(*sid->as_int());
    }
    if (!stream) return {};
    pb::Writer resp;
    const Json* status = doc->get("status");
    // An outcome without a whole-number status is sent as 300, so the asker gets an answer in any
    // case.
    resp.varint_field(1, status && status->is_int() ? uint64_t(*status->as_int()) : 300);
    if (const Json* t = doc->get("text"); t && t->is_str()) resp.string_field(2, *t->as_str());
    if (const Json* a = doc->get("addr"); a && a->is_str())
        if (auto m = Multiaddr::parse(*a->as_str()))
            if (auto b = m->to_bytes()) resp.bytes_field(3, *b);
    pb::Writer m;
    m.varint_field(1, 1);
    m.bytes_field(3, resp.out);
    return stream_write(*stream, pb::length_prefixed(m.out), false, true);
}

void Conn::kad_response_in(ByteView message) {
    pb::Reader r{message};
    List peers;
    while (auto f = r.next()) {
        if (f->number != 8 || f->wire_type != 2) continue;
        pb::Reader pr{f->bytes};
        std::optional<PeerId> id;
        List addrs;
        while (auto g = pr.next()) {
            if (g->wire_type != 2) continue;
            if (g->number == 1)
                if (auto p = PeerId::from_bytes(g->bytes)) id = *p;
            if (g->number == 2)
                if (auto m = Multiaddr::from_bytes(g->bytes)) addrs.emplace_back(m->to_string());
        }
        // A peer without a readable id is useless to the swarm and is left out; one without
        // addresses is still reported.
        if (pr.ok && id) peers.emplace_back(Object{{"id", Json(id->to_string())}, {"addrs", Json(std::move(addrs))}});
    }
    // If the outer message breaks off, even the peers already read are discarded.
    if (!r.ok) return;
    frames_.push_back(tagged(behaviour::KAD_PROTOCOL,
                             as_bytes(Json(Object{{"type", Json("nodes")}, {"peers", Json(std::move(peers))}}).canonical())));
}

}  // namespace

Result<std::unique_ptr<transport::Link>> upgrade(int fd, const Keypair& local, bool initiator,
                                                 const std::optional<PeerId>& expected,
                                                 std::chrono::milliseconds timeout, bool relay_only) {
    // Bounds every read and write of the negotiations and the handshake, so a silent peer cannot
    // hold this call forever.
    transport::set_timeouts(fd, timeout);
    const ReadFn raw_read = [fd](uint8_t* out, size_t n) { return transport::read_exact(fd, out, n); };
    const WriteFn raw_write = [fd](ByteView b) { return transport::write_all(fd, b); };
    // The first negotiation runs in the clear and settles on Noise. The second, for yamux, runs
    // inside the encrypted session.
    auto sec = initiator ? select_as_dialer(raw_read, raw_write, noise::PROTOCOL_ID)
                         : select_as_listener(raw_read, raw_write, noise::PROTOCOL_ID);
    // This function owns the socket until the handshake succeeds, so both failures up to there
    // close it by hand.
    if (!sec) {
        ::close(fd);
        return std::unexpected(sec.error());
    }
    auto session = noise::handshake(fd, local, initiator, expected);
    if (!session) {
        ::close(fd);
        return std::unexpected(session.error());
    }
    // A plain pointer for the two callbacks below. It is good only while `session` lives, and they
    // are not used after the session moves into the NoisePath.
    noise::Session* s = session->get();
    const ReadFn read = [s](uint8_t* out, size_t n) { return s->read_exact(out, n); };
    const WriteFn write = [s](ByteView b) { return s->write(b); };
    auto mux = initiator ? select_as_dialer(read, write, YAMUX) : select_as_listener(read, write, YAMUX);
    if (!mux) return std::unexpected(mux.error());  // the session closes the socket
    // Reads wait as long as the peer is quiet; a peer that stops reading fails our writes.
    transport::set_timeouts(fd, std::chrono::milliseconds(0));
    // Only sending gets the 20-second limit back. A timeout on reads would end healthy connections
    // that happen to be quiet.
    timeval tv{};
    tv.tv_sec = 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return over_path(std::make_unique<NoisePath>(std::move(*session)), initiator, local, relay_only);
}

// Takes any FramePath, so the stream handling above does not depend on Noise or TCP.
std::unique_ptr<transport::Link> over_path(std::unique_ptr<FramePath> path, bool initiator, const Keypair& local, bool relay_only) {
    return std::make_unique<Conn>(std::move(path), initiator, local, relay_only);
}

}  // namespace kelvarin_p2p::libp2p
