/*
 * Keeps this node's view of which cluster members are up and spreads changes by gossip. Packets
 * and streams from the transport pass through Open, which checks MAC and label, and are decoded
 * into a Msg; probe traffic is answered on the packet thread, while membership and user messages
 * go through the handoff queue. AliveNode, SuspectNode and DeadNode apply news to nodes_ under
 * mu_, and the delegate hears of it through DeliverEvents once mu_ is released. Unanswered probes
 * lead to suspicion, and SuspicionLoop turns expired suspicion into death. Gossip and push/pull
 * carry the result to other nodes.
 */
#include "dravel/memberlist/memberlist.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/hostport.h"
#include "base/task_group.h"
#include "dravel/io/io.h"
#include "dravel/messages/msgpack_writer.h"

namespace dravel::memberlist {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The value is the first byte of an encoded message. Decode accepts 1 to 10 only, so a new type
// also needs that check widened.
enum class MsgType : uint8_t {
  kPing = 1,
  kIndirectPing = 2,
  kAck = 3,
  kNack = 4,
  kSuspect = 5,
  kAlive = 6,
  kDead = 7,
  kUser = 8,
  kCompound = 9,
  kPushPull = 10,
};

// Lies outside the message type range, so Open can tell from the first byte whether a label
// precedes the message.
constexpr uint8_t kLabelTag = 0xF4;
// The length of an HMAC-SHA256 result; Open cuts exactly this many bytes off the front.
constexpr size_t kMacSize = 32;
constexpr uint32_t kMaxStreamMessage = 32 << 20;

const messages::DecodeLimits kLimits{1 << 16, 1 << 10, 32 << 20, 32 << 20, 1 << 16, 8};

// A membership message in the broadcast queue; a newer one about the same
// member replaces it.
class MemberBroadcast : public messages::Broadcast {
 public:
  MemberBroadcast(std::string node, std::string data, std::function<void()> done)
      : node_(std::move(node)), data_(std::move(data)), done_(std::move(done)) {}
  // Compares names only, so the message queued last wins whatever its incarnation. The cast keeps
  // other kinds of broadcast from matching.
  bool Invalidates(const Broadcast& other) const override {
    auto* o = dynamic_cast<const MemberBroadcast*>(&other);
    return o != nullptr && o->node_ == node_;
  }
  const std::string& Message() const override { return data_; }
  // Runs after the last transmission, on being superseded and on a queue reset alike; done_ may be
  // empty.
  void Finished() override {
    if (done_) done_();
  }

 private:
  std::string node_;
  std::string data_;
  std::function<void()> done_;
};

// Most significant byte first: 258 becomes 00 00 01 02. ReadFrame reverses this.
void PutBe32(std::string* out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Loops because one Read may deliver only part of what was asked for. A read of zero bytes means
// that the input ended early, even if nothing had arrived yet; n of zero succeeds without reading.
base::Error ReadFull(gossiphttp::Conn& c, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(buf + got, n - got);
    if (!r.Ok()) return r.Error();
    if (*r == 0) return io::UnexpectedEof();
    got += *r;
  }
  return {};
}

const char* StateName(MemberState s) {
  switch (s) {
    case MemberState::kAlive:
      return "alive";
    case MemberState::kSuspect:
      return "suspect";
    case MemberState::kDead:
      return "dead";
    case MemberState::kLeft:
      return "left";
  }
  return "unknown";
}

}  // namespace

// One struct serves every message type, and the type decides which fields count. On the wire the
// type byte comes first, followed by raw bytes for a user message, a msgpack list for a compound
// and a msgpack map for the rest.
struct Memberlist::Msg {
  MsgType type = MsgType::kPing;
  uint64_t seq = 0;
  std::string node;
  std::string addr;
  uint32_t inc = 0;
  std::string from;
  std::string payload;
  std::vector<std::string> parts;
  bool join = false;
  std::vector<Member> members;

  std::string Encode() const {
    std::string out(1, static_cast<char>(type));
    if (type == MsgType::kUser) return out + payload;
    messages::MsgpackWriter w(&out);
    if (type == MsgType::kCompound) {
      w.ArrayHeader(static_cast<uint32_t>(parts.size()));
      for (const auto& p : parts) w.String(p);
      return out;
    }
    // The count must equal the number of key/value pairs written below, three for push/pull and
    // six otherwise; a field added without raising it would garble the map for the reader.
    w.MapHeader(type == MsgType::kPushPull ? 3 : 6);
    if (type == MsgType::kPushPull) {
      w.String("Join");
      w.Uint(join ? 1 : 0);
      w.String("Payload");
      w.String(payload);
      w.String("Members");
      w.ArrayHeader(static_cast<uint32_t>(members.size()));
      for (const auto& m : members) {
        w.MapHeader(4);
        w.String("Name");
        w.String(m.name);
        w.String("Addr");
        w.String(m.addr);
        w.String("Inc");
        w.Uint(m.incarnation);
        w.String("State");
        w.Uint(static_cast<uint64_t>(m.state));
      }
      return out;
    }
    w.String("Seq");
    w.Uint(seq);
    w.String("Node");
    w.String(node);
    w.String("Addr");
    w.String(addr);
    w.String("Inc");
    w.Uint(inc);
    w.String("From");
    w.String(from);
    w.String("Vsn");
    w.Uint(2);
    return out;
  }

  // Fields absent from the map keep their defaults and unknown keys are skipped, so a sender may
  // add fields without breaking older readers. A known field that fails to read rejects the whole
  // message.
  static base::Result<Msg> Decode(std::string_view data) {
    if (data.empty()) return base::New("empty message");
    Msg m;
    uint8_t t = static_cast<uint8_t>(data[0]);
    if (t < 1 || t > 10) return base::New("unknown message type " + std::to_string(t));
    m.type = static_cast<MsgType>(t);
    data.remove_prefix(1);
    if (m.type == MsgType::kUser) {
      m.payload = std::string(data);
      return m;
    }
    auto h = messages::Unpack(data, kLimits);
    if (!h.Ok()) return h.Error();
    const msgpack::object& root = h->get();
    if (m.type == MsgType::kCompound) {
      if (root.type != msgpack::type::ARRAY) return base::New("compound message is not a list");
      for (uint32_t i = 0; i < root.via.array.size; ++i) {
        auto p = messages::ReadString(root.via.array.ptr[i], "part");
        if (!p.Ok()) return p.Error();
        m.parts.push_back(std::move(*p));
      }
      return m;
    }
    base::Error err = messages::ForEachField(root, [&](std::string_view k, const msgpack::object& v) -> base::Error {
      auto str = [&](std::string* out) -> base::Error {
        auto r = messages::ReadString(v, k);
        if (!r.Ok()) return r.Error();
        *out = std::move(*r);
        return {};
      };
      auto num = [&](uint64_t* out) -> base::Error {
        auto r = messages::ReadUint(v, k);
        if (!r.Ok()) return r.Error();
        *out = *r;
        return {};
      };
      uint64_t u = 0;
      if (k == "Seq") return num(&m.seq);
      if (k == "Node") return str(&m.node);
      if (k == "Addr") return str(&m.addr);
      if (k == "From") return str(&m.from);
      if (k == "Payload") return str(&m.payload);
      if (k == "Inc") {
        if (auto e = num(&u)) return e;
        // Clamped, because a plain cast would turn 4294967301 into 5 and make very new information
        // look old.
        m.inc = static_cast<uint32_t>(std::min<uint64_t>(u, UINT32_MAX));
        return {};
      }
      if (k == "Join") {
        if (auto e = num(&u)) return e;
        m.join = u != 0;
        return {};
      }
      if (k == "Members") {
        if (v.type != msgpack::type::ARRAY) return base::New("field Members is not a list");
        for (uint32_t i = 0; i < v.via.array.size; ++i) {
          Member mem;
          base::Error e = messages::ForEachField(
              v.via.array.ptr[i], [&](std::string_view mk, const msgpack::object& mv) -> base::Error {
                if (mk == "Name" || mk == "Addr") {
                  auto r = messages::ReadString(mv, mk);
                  if (!r.Ok()) return r.Error();
                  (mk == "Name" ? mem.name : mem.addr) = std::move(*r);
                } else if (mk == "Inc" || mk == "State") {
                  auto r = messages::ReadUint(mv, mk);
                  if (!r.Ok()) return r.Error();
                  if (mk == "Inc") {
                    mem.incarnation = static_cast<uint32_t>(std::min<uint64_t>(*r, UINT32_MAX));
                  } else {
                    // Checked before the cast, so that the switches over member states meet no
                    // number above 3.
                    if (*r > 3) return base::New("invalid member state " + std::to_string(*r));
                    mem.state = static_cast<MemberState>(*r);
                  }
                }
                return {};
              });
          if (e) return e;
          m.members.push_back(std::move(mem));
        }
        return {};
      }
      return {};
    });
    if (err) return err;
    return m;
  }
};

// The queue's callback takes mu_ through NumMembers, so GetBroadcasts must not be called with mu_
// held. Every background loop watches the context made here, and cancel_ ends them all.
Memberlist::Memberlist(Config cfg, gossiphttp::Transport* transport)
    : cfg_(std::move(cfg)),
      transport_(transport),
      broadcasts_([this] { return NumMembers(); }, cfg_.retransmit_mult),
      rng_(std::random_device{}()) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

// Validates the configuration, settles the address to advertise, enters this node into its own
// table and only then starts the threads, so that they find the local entry. The transport is
// borrowed and must still exist when Shutdown runs.
base::Result<std::unique_ptr<Memberlist>> Memberlist::Create(Config cfg, gossiphttp::Transport* transport) {
  if (cfg.name.empty()) return base::New("node name is required");
  if (cfg.delegate == nullptr) return base::New("delegate is required");
  if (transport == nullptr) return base::New("transport is required");
  // Seal writes the label's length into a single byte, which holds at most 255.
  if (cfg.label.size() > 255) {
    return base::New("label is too long: " + std::to_string(cfg.label.size()) + " bytes, at most 255");
  }
  auto fin = transport->FinalAdvertiseAddr(cfg.advertise_addr, cfg.advertise_port);
  if (!fin.Ok()) return base::Wrap("failed to get final advertise address", fin.Error());
  std::unique_ptr<Memberlist> ml(new Memberlist(std::move(cfg), transport));
  ml->self_addr_ = base::JoinHostPort(fin->first, std::to_string(fin->second));
  // This already calls the delegate's NotifyJoin for the local node, so the delegate must be ready
  // before Create returns.
  ml->AliveNode(Member{ml->cfg_.name, ml->self_addr_, 0, MemberState::kAlive}, true);
  // The threads hold a plain pointer to the object; that works because Shutdown, which the
  // destructor calls, joins them before the members are destroyed.
  ml->threads_.emplace_back([p = ml.get()] { p->PacketLoop(); });
  ml->threads_.emplace_back([p = ml.get()] { p->HandoffLoop(); });
  ml->threads_.emplace_back([p = ml.get()] { p->StreamLoop(); });
  ml->threads_.emplace_back([p = ml.get()] { p->ProbeLoop(); });
  ml->threads_.emplace_back([p = ml.get()] { p->GossipLoop(); });
  ml->threads_.emplace_back([p = ml.get()] { p->PushPullLoop(); });
  ml->threads_.emplace_back([p = ml.get()] { p->SuspicionLoop(); });
  return ml;
}

Memberlist::~Memberlist() { base::IgnoreError(Shutdown(), "nobody is left to tell"); }

// ---------------------------------------------------------------- wire

std::string Memberlist::Seal(std::string_view tag, std::string_view bind, std::string_view payload) const {
  // The result is the MAC, the label block and the payload, in that order. Without a cluster key
  // the MAC is left out, and without a label its block is. With a key, a one-byte label and a
  // 10-byte payload, the size is 32 + 3 + 10 = 45 bytes.
  std::string body;
  if (!cfg_.label.empty()) {
    body.push_back(static_cast<char>(kLabelTag));
    body.push_back(static_cast<char>(cfg_.label.size()));
    body += cfg_.label;
  }
  body += payload;
  if (cfg_.cluster_key.empty()) return body;
  // The MAC covers more than is sent: the tag separates packets, requests and replies, and bind
  // ties the message to an address or to a request. The length before bind fixes where it ends;
  // otherwise "ab" with "c" and "a" with "bc" would give the same input.
  std::string input(tag);
  PutBe32(&input, static_cast<uint32_t>(bind.size()));
  input += bind;
  input += body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), cfg_.cluster_key.data(), static_cast<int>(cfg_.cluster_key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len) + body;
}

// Undoes Seal, and needs the same tag and bind the sender used. The returned view and mac_out
// point into data, so the caller must keep that buffer alive while using them.
base::Result<std::string_view> Memberlist::Open(std::string_view tag, std::string_view bind, std::string_view data,
                                                std::string_view* mac_out) {
  if (!cfg_.cluster_key.empty()) {
    // Tested first, since substr throws when its start lies beyond the end.
    bool ok = data.size() >= kMacSize;
    if (ok) {
      std::string input(tag);
      PutBe32(&input, static_cast<uint32_t>(bind.size()));
      input += bind;
      input += data.substr(kMacSize);
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      HMAC(EVP_sha256(), cfg_.cluster_key.data(), static_cast<int>(cfg_.cluster_key.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
      // CRYPTO_memcmp takes the same time wherever the bytes differ, unlike memcmp.
      ok = len == kMacSize && CRYPTO_memcmp(mac, data.data(), kMacSize) == 0;
    }
    if (!ok) {
      if (cfg_.on_auth_failure) cfg_.on_auth_failure();
      return base::New("message authentication failed");
    }
    if (mac_out) *mac_out = data.substr(0, kMacSize);
    data.remove_prefix(kMacSize);
  } else if (mac_out) {
    *mac_out = {};
  }
  std::string_view label;
  if (!data.empty() && static_cast<uint8_t>(data[0]) == kLabelTag) {
    // Both the length byte and the label it announces must be present: a length of 3 needs at
    // least 5 bytes.
    if (data.size() < 2 || data.size() < 2u + static_cast<uint8_t>(data[1])) return base::New("truncated label");
    label = data.substr(2, static_cast<uint8_t>(data[1]));
    data.remove_prefix(2 + label.size());
  }
  // A message without a label block compares as an empty label, so labelled and unlabelled nodes
  // refuse each other in both directions.
  if (label != cfg_.label) return base::New("label mismatch: " + base::Quote(std::string(label)));
  return data;
}

void Memberlist::SendRaw(const std::string& addr, const std::string& payload) {
  // Bound to our advertised address. The receiver checks against the packet's from field, so with
  // a cluster key the transport must report exactly this string there.
  transport_->WriteTo(Seal("pkt", self_addr_, payload), addr);
}

void Memberlist::SendMsg(const std::string& addr, const Msg& m) { SendRaw(addr, m.Encode()); }

void Memberlist::Log(const char* level, const std::string& text) {
  if (cfg_.log_output) cfg_.log_output(std::string("[") + level + "] memberlist: " + text);
}

bool Memberlist::Sleep(std::chrono::milliseconds d) { return !ctx_->WaitFor(d); }

// ---------------------------------------------------------------- packets

void Memberlist::PacketLoop() {
  while (true) {
    auto p = transport_->PacketCh().Recv(ctx_);
    if (!p) return;
    auto body = Open("pkt", p->from, p->buf);
    if (!body.Ok()) {
      Log("WARN", "dropping packet from " + p->from + ": " + body.Error().Text());
      continue;
    }
    HandlePacket(*body, p->from);
  }
}

void Memberlist::HandlePacket(std::string_view payload, const std::string& from, bool in_compound) {
  auto m = Msg::Decode(payload);
  if (!m.Ok()) {
    Log("ERR", "failed to decode message from " + from + ": " + m.Error().Text());
    return;
  }
  switch (m->type) {
    case MsgType::kCompound:
      if (in_compound) {
        Log("WARN", "dropping a nested compound message from " + from);
        return;
      }
      // Each part is decoded by itself, so a bad one is logged and the rest still apply. The flag
      // refuses a compound inside a compound, which keeps the recursion one level deep.
      for (const auto& part : m->parts) HandlePacket(part, from, true);
      return;
    case MsgType::kPing:
    case MsgType::kIndirectPing:
    case MsgType::kAck:
    case MsgType::kNack:
      HandleMsg(*m, from);
      return;
    case MsgType::kPushPull:
      Log("WARN", "push/pull message in a packet from " + from);
      return;
    default: {
      // Membership changes and user messages may wait on the owner's locks:
      // they leave the packet task so acks keep flowing.
      std::lock_guard<std::mutex> l(handoff_mu_);
      // When the queue is full the newcomer is dropped, and what was already waiting keeps its
      // place.
      if (static_cast<int>(handoff_.size()) >= cfg_.handoff_queue_depth) {
        Log("WARN", "handoff queue full, dropping message from " + from);
        return;
      }
      // The bytes are copied because payload is a view into the packet's buffer, which does not
      // outlive this call's packet. HandoffLoop decodes them a second time.
      handoff_.emplace_back(std::string(payload), from);
      handoff_cv_.notify_one();
    }
  }
}

void Memberlist::HandoffLoop() {
  // The callback takes the mutex so that its notification cannot fall between the waiter's test of
  // the predicate and its going to sleep, where it would be lost.
  base::CallbackHandle wake = ctx_->OnCancel([this] {
    std::lock_guard<std::mutex> l(handoff_mu_);
    handoff_cv_.notify_all();
  });
  while (true) {
    std::pair<std::string, std::string> item;
    {
      std::unique_lock<std::mutex> l(handoff_mu_);
      handoff_cv_.wait(l, [&] { return ctx_->Done() || !handoff_.empty(); });
      // Cancellation wins over a filled queue: messages still waiting are discarded.
      if (ctx_->Done()) return;
      item = std::move(handoff_.front());
      handoff_.pop_front();
    }
    auto m = Msg::Decode(item.first);
    if (m.Ok()) HandleMsg(*m, item.second);
  }
}

void Memberlist::HandleMsg(const Msg& m, const std::string& from) {
  switch (m.type) {
    case MsgType::kPing: {
      // A ping names its intended target, so a different node that now sits at the address does
      // not vouch for it. An empty name is answered by anyone.
      if (!m.node.empty() && m.node != cfg_.name) {
        Log("WARN", "got ping for unexpected node " + base::Quote(m.node) + " from " + from);
        return;
      }
      Msg ack;
      ack.type = MsgType::kAck;
      ack.seq = m.seq;
      SendMsg(from, ack);
      return;
    }
    case MsgType::kIndirectPing: {
      // The relayed ping gets a number of our own, because the requester's could collide with one
      // of ours in acks_. If request 7 is relayed as 40, an ack for 40 sends ack 7 back. Without
      // one, SuspicionLoop expires the waiter after probe_timeout and a nack for 7 goes out.
      uint64_t local = NextSeq();
      uint64_t remote_seq = m.seq;
      SetAckHandler(local, AckWaiter{[this, from, remote_seq](bool acked) {
                                       Msg reply;
                                       reply.type = acked ? MsgType::kAck : MsgType::kNack;
                                       reply.seq = remote_seq;
                                       SendMsg(from, reply);
                                     },
                                     SteadyClock::now() + cfg_.probe_timeout});
      Msg ping;
      ping.type = MsgType::kPing;
      ping.seq = local;
      ping.node = m.node;
      SendMsg(m.addr, ping);
      return;
    }
    case MsgType::kAck:
      InvokeAck(m.seq, true);
      return;
    // No waiter needs it: the prober treats a nack like silence and lets its own wait run out.
    case MsgType::kNack:
      return;
    case MsgType::kAlive:
      AliveNode(Member{m.node, m.addr, m.inc, MemberState::kAlive}, false);
      return;
    case MsgType::kSuspect:
      SuspectNode(m.node, m.inc, m.from);
      return;
    case MsgType::kDead:
      DeadNode(m.node, m.inc, m.from);
      return;
    case MsgType::kUser:
      cfg_.delegate->NotifyMsg(m.payload);
      return;
    default:
      return;
  }
}

void Memberlist::SetAckHandler(uint64_t seq, AckWaiter w) {
  std::lock_guard<std::mutex> l(ack_mu_);
  acks_[seq] = std::move(w);
}

// The waiter is removed under the lock before it is called, so it runs at most once even when an
// ack and the expiry race. An unknown or repeated number does nothing. The call happens outside
// the lock because a waiter may send packets.
void Memberlist::InvokeAck(uint64_t seq, bool ack) {
  AckWaiter w;
  {
    std::lock_guard<std::mutex> l(ack_mu_);
    auto it = acks_.find(seq);
    if (it == acks_.end()) return;
    w = std::move(it->second);
    acks_.erase(it);
  }
  if (w.fn) w.fn(ack);
}

// ---------------------------------------------------------------- streams

void Memberlist::StreamLoop() {
  base::TaskSet running;  // finished streams are joined as others start
  while (true) {
    auto conn = transport_->StreamCh().Recv(ctx_);
    if (!conn) break;
    // The task captures its own shared_ptr, which keeps the connection alive after the loop
    // variable is gone.
    running.Start("memberlist-strm", [this, c = *conn] { HandleStream(c); });
  }
  running.Close();
}

namespace {

base::Error WriteFrame(gossiphttp::Conn& c, const std::string& sealed) {
  std::string out;
  PutBe32(&out, static_cast<uint32_t>(sealed.size()));
  out += sealed;
  auto w = c.Write(out);
  return w.Ok() ? base::Error() : w.Error();
}

base::Result<std::string> ReadFrame(gossiphttp::Conn& c) {
  char hdr[4];
  if (auto err = ReadFull(c, hdr, 4)) return err;
  uint32_t n = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0x80 would otherwise set all the
  // higher bits as well.
  for (char ch : hdr) n = (n << 8) | static_cast<uint8_t>(ch);
  // The length comes from the peer and is read before any MAC check, so it is bounded before
  // memory is allocated for it.
  if (n > kMaxStreamMessage) return base::New("stream message of " + std::to_string(n) + " bytes is too large");
  std::string buf(n, '\0');
  if (auto err = ReadFull(c, buf.data(), n)) return err;
  return buf;
}

}  // namespace

void Memberlist::HandleStream(std::shared_ptr<gossiphttp::Conn> conn) {
  // One deadline covers the length and the body together, so a slow sender cannot extend it by
  // trickling bytes.
  conn->SetReadDeadline(h2c::SteadyTime::clock::now() + cfg_.stream_timeout);
  auto frame = ReadFrame(*conn);
  if (!frame.Ok()) {
    Log("ERR", "failed to read stream from " + conn->RemoteAddr() + ": " + frame.Error().Text());
    base::IgnoreError(conn->Close(), "the stream is done with either way");
    return;
  }
  std::string_view mac;
  // The request's MAC is kept to bind the reply to it. It is a view into frame, which therefore
  // has to stay untouched until the reply is sealed.
  auto body = Open("req", conn->RemoteAddr(), *frame, &mac);
  if (!body.Ok()) {
    Log("WARN", "refusing stream from " + conn->RemoteAddr() + ": " + body.Error().Text());
    base::IgnoreError(conn->Close(), "the stream is done with either way");
    return;
  }
  auto m = Msg::Decode(*body);
  if (!m.Ok() || m->type != MsgType::kPushPull) {
    Log("ERR", "unexpected stream message from " + conn->RemoteAddr());
    base::IgnoreError(conn->Close(), "the stream is done with either way");
    return;
  }
  // Our state is encoded before the peer's is merged, so the reply shows what we knew beforehand.
  // Merging comes last, after the close, so the peer does not wait for the delegate, and it
  // happens even if the answer could not be written.
  std::string reply = Seal("rep", mac, EncodePushPull(m->join));
  if (auto err = WriteFrame(*conn, reply)) {
    Log("ERR", "failed to answer push/pull from " + conn->RemoteAddr() + ": " + err.Text());
  }
  base::IgnoreError(conn->Close(), "the stream is done with either way");
  MergeState(*m);
}

std::string Memberlist::EncodePushPull(bool join) {
  Msg m;
  m.type = MsgType::kPushPull;
  m.join = join;
  {
    // Dead and left members are included too, so that news of them also travels this way. The lock
    // is dropped before LocalState, which lets the delegate call methods such as Members.
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [name, e] : nodes_) m.members.push_back(e.m);
  }
  m.payload = cfg_.delegate->LocalState(join);
  return m.Encode();
}

// Runs the calling side of the exchange that HandleStream answers, and blocks the caller. The dial
// and the read of the reply are each given stream_timeout.
base::Error Memberlist::PushPull(const std::string& addr, bool join) {
  auto conn = transport_->DialTimeout(addr, cfg_.stream_timeout);
  if (!conn.Ok()) return conn.Error();
  std::string req = Seal("req", self_addr_, EncodePushPull(join));
  if (auto err = WriteFrame(**conn, req)) {
    base::IgnoreError((*conn)->Close(), "the stream is done with either way");
    return err;
  }
  (*conn)->SetReadDeadline(h2c::SteadyTime::clock::now() + cfg_.stream_timeout);
  auto frame = ReadFrame(**conn);
  base::IgnoreError((*conn)->Close(), "the stream is done with either way");
  if (!frame.Ok()) return frame.Error();
  // Must equal what the other side got as mac_out, the first 32 bytes of our sealed request, or
  // the reply fails to open. Both sides use an empty view when there is no key.
  std::string_view req_mac = cfg_.cluster_key.empty() ? std::string_view() : std::string_view(req).substr(0, kMacSize);
  auto body = Open("rep", req_mac, *frame);
  if (!body.Ok()) return body.Error();
  auto m = Msg::Decode(*body);
  if (!m.Ok()) return m.Error();
  if (m->type != MsgType::kPushPull) return base::New("unexpected answer to push/pull");
  MergeState(*m);
  return {};
}

void Memberlist::MergeState(const Msg& m) {
  std::string self;
  for (const auto& mem : m.members) {
    switch (mem.state) {
      case MemberState::kAlive:
        AliveNode(mem, false);
        break;
      case MemberState::kLeft:
        // Passing the member's own name as the accuser is what makes DeadNode record it as left
        // instead of dead.
        DeadNode(mem.name, mem.incarnation, mem.name);
        break;
      case MemberState::kDead:
        // Our own view decides: a member others think dead is only suspected.
      case MemberState::kSuspect:
        // Reported under our own name, so hearing the same from several peers' tables counts as
        // one accuser and does not speed up the time-out.
        SuspectNode(mem.name, mem.incarnation, cfg_.name);
        break;
    }
  }
  // The member list first, so states of members learned here apply.
  DeliverEvents();
  cfg_.delegate->MergeRemoteState(m.payload, m.join);
}

base::Result<int> Memberlist::Join(const std::vector<std::string>& addrs) {
  int ok = 0;
  std::string errs;
  for (const auto& a : addrs) {
    if (auto err = PushPull(a, true)) {
      if (!errs.empty()) errs += "; ";
      errs += "failed to join " + a + ": " + err.Text();
      continue;
    }
    ++ok;
  }
  // Fails only when no address worked; with at least one success the other errors are dropped. An
  // empty list gives 0 without an error.
  if (ok == 0 && !addrs.empty()) return base::New(errs);
  return ok;
}

// ---------------------------------------------------------------- state

int Memberlist::AliveCountLocked() const {
  // The caller holds mu_. Suspects count as members until they are declared dead, and the local
  // node is counted until it leaves.
  int n = 0;
  for (const auto& [name, e] : nodes_) {
    if (e.m.state == MemberState::kAlive || e.m.state == MemberState::kSuspect) ++n;
  }
  return n;
}

int Memberlist::NumMembers() const {
  std::lock_guard<std::mutex> l(mu_);
  return AliveCountLocked();
}

std::vector<Member> Memberlist::Members() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Member> out;
  for (const auto& [name, e] : nodes_) {
    if (e.m.state == MemberState::kAlive || e.m.state == MemberState::kSuspect) out.push_back(e.m);
  }
  return out;
}

Member Memberlist::LocalNode() const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(cfg_.name);
  return it == nodes_.end() ? Member{cfg_.name, self_addr_, incarnation_, MemberState::kAlive} : it->second.m;
}

// The caller holds mu_, so events queue up in the order the table changed. The running total lets
// DeliverEvents know how far it has to get.
void Memberlist::QueueEvent(Event e) {
  events_.push_back(std::move(e));
  ++events_queued_;
}

// Returns once every event queued before the call has reached the delegate, whether through this
// thread or another. With 3 delivered and 5 queued, the caller delivers two itself or waits while
// someone else does. Call it without mu_. A Notify callback must not lead back here: its own event
// is not yet counted as delivered, so it would wait for itself.
void Memberlist::DeliverEvents() {
  uint64_t target;
  {
    std::lock_guard<std::mutex> l(mu_);
    target = events_queued_;
  }
  while (true) {
    {
      std::unique_lock<std::mutex> l(ev_mu_);
      ev_cv_.wait(l, [&] { return events_delivered_ >= target || !delivering_; });
      if (events_delivered_ >= target) return;
      delivering_ = true;
    }
    Event e;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The list cannot be empty: fewer events were delivered than were queued, and only the
      // thread that set delivering_ removes any.
      e = std::move(events_.front());
      events_.pop_front();
    }
    switch (e.kind) {
      case Event::kJoin:
        cfg_.delegate->NotifyJoin(e.m);
        break;
      case Event::kLeave:
        cfg_.delegate->NotifyLeave(e.m);
        break;
      case Event::kUpdate:
        cfg_.delegate->NotifyUpdate(e.m);
        break;
      case Event::kConflict:
        cfg_.delegate->NotifyConflict(e.m, e.other);
        break;
    }
    std::lock_guard<std::mutex> l(ev_mu_);
    // Counted after the callback has returned, so a waiter that wakes up knows that the delegate
    // is finished with the event.
    ++events_delivered_;
    delivering_ = false;
    ev_cv_.notify_all();
  }
}

void Memberlist::QueueMemberBroadcast(const std::string& node, const Msg& m, std::function<void()> done) {
  broadcasts_.Queue(std::make_unique<MemberBroadcast>(node, m.Encode(), std::move(done)));
}

// Keeps the score between 0 and the maximum multiplier minus one, so with 8 it runs from 0 to 7. A
// failed exchange reloads cur, and the clamp is then computed again from the fresh value.
void Memberlist::AddAwareness(int delta) {
  int cur = awareness_.load();
  int next;
  do {
    next = std::clamp(cur + delta, 0, std::max(cfg_.awareness_max_multiplier - 1, 0));
  } while (!awareness_.compare_exchange_weak(cur, next));
}

// A node that has trouble itself waits longer before blaming others: a 500 ms time-out at score 2
// becomes 1500 ms.
std::chrono::milliseconds Memberlist::ScaledProbeTimeout() const {
  return cfg_.probe_timeout * (awareness_.load() + 1);
}

// The shortest suspicion time, growing with the logarithm of the cluster size. With a multiplier
// of 4 and a probe interval of 1 s, up to 10 members give 4 s and 100 members give 8 s.
std::chrono::milliseconds Memberlist::SuspicionTimeout(int n) const {
  double scale = std::max(1.0, std::log10(std::max(1.0, static_cast<double>(n))));
  return std::chrono::milliseconds(
      static_cast<int64_t>(cfg_.suspicion_mult * scale * static_cast<double>(cfg_.probe_interval.count())));
}

// Applies news that a member is alive. Broadcasting and delivery wait until mu_ is released, since
// DeliverEvents locks it again. Only Create passes bootstrap, which lets the local node enter the
// table instead of being treated as a claim by someone else.
void Memberlist::AliveNode(const Member& a, bool bootstrap) {
  std::optional<Msg> bcast;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (a.name.empty()) return;
    auto now = SteadyClock::now();
    Msg alive;
    alive.type = MsgType::kAlive;
    alive.node = a.name;
    alive.addr = a.addr;
    alive.inc = a.incarnation;
    auto it = nodes_.find(a.name);
    if (a.name == cfg_.name && !bootstrap) {
      // While leaving we stay silent, because a refutation would take back the announced
      // departure.
      if (it == nodes_.end() || leaving_) return;
      // News of ourselves that is newer than what we said, or another
      // address under our name: say again who we are.
      if (a.incarnation > incarnation_ || (a.incarnation == incarnation_ && a.addr != self_addr_)) {
        Log("WARN", "refuting an alive message for " + base::Quote(a.name) + " (" + a.addr + ")");
        Refute(a.incarnation);
      }
      return;
    }
    if (it == nodes_.end()) {
      NodeEntry e;
      e.m = a;
      e.m.state = MemberState::kAlive;
      e.changed = now;
      nodes_[a.name] = e;
      QueueEvent(Event{Event::kJoin, e.m, {}});
      bcast = alive;
    } else {
      NodeEntry& e = it->second;
      bool readdress = false;
      if (e.m.addr != a.addr) {
        // A name can move to another address at once if its owner left, but after a death only
        // when dead_node_reclaim_time has passed. Otherwise the entry stays as it is and the
        // delegate hears of a conflict.
        bool reclaimable = e.m.state == MemberState::kLeft ||
                           (e.m.state == MemberState::kDead && now - e.changed >= cfg_.dead_node_reclaim_time);
        if (!reclaimable) {
          Log("WARN", "conflicting address for " + base::Quote(a.name) + ": mine " + e.m.addr + ", theirs " + a.addr +
                          " (" + StateName(e.m.state) + ")");
          QueueEvent(Event{Event::kConflict, e.m, Member{a.name, a.addr, a.incarnation, MemberState::kAlive}});
        } else {
          readdress = true;
        }
        if (!readdress) {
          // fall through to delivery below
        }
      }
      // At the same address only a higher incarnation counts: 4 against 4 changes nothing, so a
      // suspect is cleared only by raising its number. A reclaimed name skips that test, since its
      // new owner may start again from 0.
      if (readdress || (e.m.addr == a.addr && a.incarnation > e.m.incarnation)) {
        bool was_gone = e.m.state == MemberState::kDead || e.m.state == MemberState::kLeft;
        e.m.incarnation = a.incarnation;
        e.m.addr = a.addr;
        e.m.state = MemberState::kAlive;
        e.changed = now;
        // Old accusations must not shorten the time-out of a later suspicion.
        e.confirmers.clear();
        e.confirmations = 0;
        if (was_gone) {
          QueueEvent(Event{Event::kJoin, e.m, {}});
        } else if (readdress) {
          QueueEvent(Event{Event::kUpdate, e.m, {}});
        }
        bcast = alive;
      }
    }
    if (a.name == cfg_.name) incarnation_ = a.incarnation;
  }
  if (bcast) QueueMemberBroadcast(bcast->node, *bcast);
  DeliverEvents();
}

// The caller holds mu_. The new number tops both our own and the accuser's: with ours at 3 and an
// accusation at 7 it becomes 8, which other nodes accept over the accusation. Having been accused
// also raises the awareness score, so our own probes become more patient.
void Memberlist::Refute(uint32_t accused_inc) {
  incarnation_ = std::max(incarnation_, accused_inc) + 1;
  auto it = nodes_.find(cfg_.name);
  if (it != nodes_.end()) {
    it->second.m.incarnation = incarnation_;
    it->second.m.state = MemberState::kAlive;
  }
  Msg alive;
  alive.type = MsgType::kAlive;
  alive.node = cfg_.name;
  alive.addr = self_addr_;
  alive.inc = incarnation_;
  // The queue takes its own lock and never ours, so queueing here is safe.
  QueueMemberBroadcast(cfg_.name, alive);
  AddAwareness(1);
}

// The common gate for suspect and dead messages; the caller holds mu_, and the returned pointer is
// good only that long. Null means there is nothing to do: the node is unknown, the news is old,
// the member is already gone, or it is about us and was dealt with here. An equal incarnation
// passes, so an accusation beats an alive message of the same number.
Memberlist::NodeEntry* Memberlist::Accused(const std::string& node, uint32_t inc, const std::string& from,
                                           const char* what) {
  auto it = nodes_.find(node);
  if (it == nodes_.end() || inc < it->second.m.incarnation) return nullptr;
  if (node == cfg_.name) {
    if (!leaving_) {
      Log("WARN", std::string("refuting a ") + what + " message from " + from);
      Refute(inc);
    }
    return nullptr;
  }
  if (it->second.m.state == MemberState::kDead || it->second.m.state == MemberState::kLeft) return nullptr;
  return &it->second;
}

// Starts a suspicion or adds a confirmation to a running one, then works out the deadline that
// SuspicionLoop enforces.
void Memberlist::SuspectNode(const std::string& node, uint32_t inc, const std::string& from) {
  std::optional<Msg> bcast;
  {
    std::lock_guard<std::mutex> l(mu_);
    NodeEntry* accused = Accused(node, inc, from, "suspect");
    if (accused == nullptr) return;
    NodeEntry& e = *accused;
    auto now = SteadyClock::now();
    const int n = AliveCountLocked();
    const auto min = SuspicionTimeout(n);
    const auto max = min * std::max(cfg_.suspicion_max_timeout_mult, 1);
    // How many confirmations bring the wait down to the minimum. A multiplier of 4 with 10 members
    // gives 2; with 2 members it gives 0, since nobody else could confirm, and the minimum applies
    // at once.
    int k = std::min(cfg_.suspicion_mult - 2, n - 2);
    if (e.m.state == MemberState::kSuspect) {
      // A repeated accuser adds nothing and is not broadcast again, which also stops the same
      // suspicion from circulating endlessly.
      if (from.empty() || std::find(e.confirmers.begin(), e.confirmers.end(), from) != e.confirmers.end()) return;
      e.confirmers.push_back(from);
      ++e.confirmations;
    } else {
      e.m.state = MemberState::kSuspect;
      e.m.incarnation = inc;
      e.changed = now;
      e.suspect_start = now;
      e.confirmations = 0;
      // The first accuser is remembered so that it cannot confirm itself, but confirmations stays
      // 0.
      e.confirmers = {from};
    }
    // Each independent confirmation brings the deadline closer to the
    // shortest time-out; without any it is the longest.
    auto timeout = max;
    if (k < 1) {
      timeout = min;
    } else {
      // With k = 2, a minimum of 4 s and a maximum of 24 s, no confirmation leaves 24 s, one gives
      // about 11.4 s (log 2 / log 3 is 0.63) and two give 4 s. The first confirmation counts most.
      double frac = std::log(e.confirmations + 1.0) / std::log(k + 1.0);
      auto span = std::chrono::duration<double, std::milli>(max - min) * std::min(frac, 1.0);
      timeout = std::max(min, max - std::chrono::duration_cast<std::chrono::milliseconds>(span));
    }
    // Measured from the start of the suspicion, so a confirmation does not restart the wait.
    e.suspect_deadline = e.suspect_start + timeout;
    Msg s;
    s.type = MsgType::kSuspect;
    s.node = node;
    s.inc = e.m.incarnation;
    // We pass the suspicion on under our own name, so receivers can count us as a separate
    // accuser.
    s.from = cfg_.name;
    bcast = s;
  }
  if (bcast) QueueMemberBroadcast(node, *bcast);
}

void Memberlist::DeadNode(const std::string& node, uint32_t inc, const std::string& from) {
  std::optional<Msg> bcast;
  {
    std::lock_guard<std::mutex> l(mu_);
    NodeEntry* accused = Accused(node, inc, from, "dead");
    if (accused == nullptr) return;
    NodeEntry& e = *accused;
    // A node that reports its own death is leaving on purpose; the same message from another node
    // means a failure.
    e.m.state = from == node ? MemberState::kLeft : MemberState::kDead;
    e.m.incarnation = inc;
    e.changed = SteadyClock::now();
    QueueEvent(Event{Event::kLeave, e.m, {}});
    Msg d;
    d.type = MsgType::kDead;
    d.node = node;
    d.inc = inc;
    // Kept as received, unlike in SuspectNode, so that every receiver can make the same choice
    // between left and dead.
    d.from = from;
    bcast = d;
  }
  if (bcast) QueueMemberBroadcast(node, *bcast);
  DeliverEvents();
}

base::Error Memberlist::Leave(std::chrono::milliseconds timeout) {
  // Shared with the broadcast's callback, which may still run after this call has timed out and
  // returned.
  auto done = std::make_shared<base::Chan<bool>>(1);
  bool others = false;
  uint32_t inc = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A second call returns success at once and does not wait for the first call's broadcast.
    if (leaving_) return {};
    leaving_ = true;
    auto it = nodes_.find(cfg_.name);
    if (it != nodes_.end()) {
      it->second.m.state = MemberState::kLeft;
      it->second.changed = SteadyClock::now();
      QueueEvent(Event{Event::kLeave, it->second.m, {}});
    }
    // Decides whether waiting makes sense: with no other alive member nobody would receive the
    // broadcast. Suspects do not count here.
    for (const auto& [name, e] : nodes_) {
      if (name != cfg_.name && e.m.state == MemberState::kAlive) others = true;
    }
    inc = incarnation_;
  }
  Msg d;
  d.type = MsgType::kDead;
  d.node = cfg_.name;
  d.inc = inc;
  d.from = cfg_.name;
  QueueMemberBroadcast(cfg_.name, d, [done] { done->TrySend(true); });
  DeliverEvents();
  if (!others) return {};
  // Derived from ctx_, so a shutdown ends the wait as well as the time-out does.
  auto [ctx, cancel] = base::WithTimeout(ctx_, timeout);
  base::ScopedCancel sc(cancel);
  if (!done->Recv(ctx)) return base::New("timeout waiting for leave broadcast");
  return {};
}

// The lock is held throughout, so a second caller returns only after the first has finished. It
// must not be called from one of the threads joined here, and so not from a delegate callback
// running on one, as a thread cannot join itself. The queue is reset after the joins, when no loop
// uses it any more.
base::Error Memberlist::Shutdown() {
  std::lock_guard<std::mutex> l(shutdown_mu_);
  if (shut_down_) return {};
  shut_down_ = true;
  cancel_();
  base::Error err = transport_->Shutdown();
  for (auto& t : threads_) t.join();
  threads_.clear();
  broadcasts_.Reset();
  return err;
}

// ---------------------------------------------------------------- tasks

void Memberlist::ProbeLoop() {
  // Walks a shuffled snapshot to its end before taking a new one, so each listed member gets its
  // turn once per round. A member that joins midway waits for the next round.
  std::vector<Member> order;
  size_t next = 0;
  while (Sleep(cfg_.probe_interval)) {
    if (next >= order.size()) {
      order.clear();
      next = 0;
      {
        std::lock_guard<std::mutex> l(mu_);
        for (const auto& [name, e] : nodes_) {
          if (name != cfg_.name && (e.m.state == MemberState::kAlive || e.m.state == MemberState::kSuspect)) {
            order.push_back(e.m);
          }
        }
      }
      // The random engine is shared by the probe, gossip and push/pull threads and is not
      // thread-safe, hence a lock of its own.
      std::lock_guard<std::mutex> l(rng_mu_);
      std::shuffle(order.begin(), order.end(), rng_);
    }
    if (next < order.size()) ProbeNode(order[next++]);
  }
}

void Memberlist::ProbeNode(const Member& target_in) {
  Member target = target_in;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = nodes_.find(target.name);
    if (it == nodes_.end() || it->second.m.state == MemberState::kDead || it->second.m.state == MemberState::kLeft ||
        leaving_) {
      return;
    }
    // The caller's copy may be a whole round old, so the current address and incarnation are taken
    // here.
    target = it->second.m;
  }
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool acked = false;
  };
  // Shared because the ack waiter and the cancel callback may outlive this call.
  auto w = std::make_shared<Wait>();
  auto start = SteadyClock::now();
  uint64_t seq = NextSeq();
  // Registered before the ping is sent; a quick ack would otherwise find no waiter and be lost.
  SetAckHandler(seq, AckWaiter{[w](bool acked) {
                                 if (!acked) return;
                                 std::lock_guard<std::mutex> l(w->mu);
                                 w->acked = true;
                                 w->cv.notify_all();
                               },
                               start + cfg_.probe_interval});
  base::CallbackHandle wake = ctx_->OnCancel([w] {
    std::lock_guard<std::mutex> l(w->mu);
    w->cv.notify_all();
  });
  Msg ping;
  ping.type = MsgType::kPing;
  ping.seq = seq;
  ping.node = target.name;
  SendMsg(target.addr, ping);
  auto wait_until = [&](SteadyClock::time_point t) {
    std::unique_lock<std::mutex> l(w->mu);
    w->cv.wait_until(l, t, [&] { return w->acked || ctx_->Done(); });
    return w->acked;
  };
  // Both waits count from start. With a 500 ms time-out, a 1 s interval and a score of 0, the
  // direct ping has the first half second and the helpers the second.
  if (wait_until(start + ScaledProbeTimeout())) {
    AddAwareness(-1);
    return;
  }
  // A wait cut short by shutdown says nothing about the target, so it must not be accused.
  if (ctx_->Done()) return;
  // Ask others to try: the target may be fine and only our path broken.
  std::vector<Member> helpers;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [name, e] : nodes_) {
      if (name != cfg_.name && name != target.name && e.m.state == MemberState::kAlive) helpers.push_back(e.m);
    }
  }
  {
    std::lock_guard<std::mutex> l(rng_mu_);
    std::shuffle(helpers.begin(), helpers.end(), rng_);
  }
  if (static_cast<int>(helpers.size()) > cfg_.indirect_checks) helpers.resize(cfg_.indirect_checks);
  for (const auto& h : helpers) {
    Msg ind;
    ind.type = MsgType::kIndirectPing;
    // The same number as the direct ping, so a late direct ack and a helper's ack both reach the
    // one waiter.
    ind.seq = seq;
    ind.node = target.name;
    ind.addr = target.addr;
    SendMsg(h.addr, ind);
  }
  if (wait_until(start + cfg_.probe_interval)) {
    AddAwareness(-1);
    return;
  }
  if (ctx_->Done()) return;
  AddAwareness(1);
  Log("INFO", "suspect " + target.name + " has failed, no acks received");
  // Uses the incarnation seen at the start: if the target has raised it during the probe, Accused
  // drops this as old news.
  SuspectNode(target.name, target.incarnation, cfg_.name);
}

void Memberlist::GossipLoop() {
  while (Sleep(cfg_.gossip_interval)) Gossip();
}

void Memberlist::Gossip() {
  std::vector<Member> targets;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto now = SteadyClock::now();
    for (const auto& [name, e] : nodes_) {
      if (name == cfg_.name) continue;
      bool gone = e.m.state == MemberState::kDead || e.m.state == MemberState::kLeft;
      // Recently dead members still get gossip, so one that is in fact running can learn of its
      // supposed death and refute it.
      if (gone && now - e.changed > cfg_.gossip_to_the_dead_time) continue;
      targets.push_back(e.m);
    }
  }
  {
    std::lock_guard<std::mutex> l(rng_mu_);
    std::shuffle(targets.begin(), targets.end(), rng_);
  }
  if (static_cast<int>(targets.size()) > cfg_.gossip_nodes) targets.resize(cfg_.gossip_nodes);
  const int overhead = 6;
  // With a 1400-byte buffer the limit is 1336, and a 100-byte message uses up 106 of it.
  const int limit = static_cast<int>(cfg_.udp_buffer_size) - 64;
  for (const auto& t : targets) {
    // Asked anew for each target, so every packet counts as one transmission and the least-sent
    // messages move forward.
    std::vector<std::string> parts = broadcasts_.GetBroadcasts(overhead, limit);
    int used = 0;
    for (const auto& p : parts) used += static_cast<int>(p.size()) + overhead;
    // The delegate gets the room that is left, with one more byte charged per message for the type
    // byte that Encode puts in front.
    for (auto& user : cfg_.delegate->GetBroadcasts(overhead + 1, limit - used)) {
      Msg u;
      u.type = MsgType::kUser;
      u.payload = std::move(user);
      parts.push_back(u.Encode());
    }
    if (parts.empty()) return;
    // A lone message is already encoded and goes out without the compound wrapper.
    if (parts.size() == 1) {
      SendRaw(t.addr, parts[0]);
      continue;
    }
    Msg c;
    c.type = MsgType::kCompound;
    c.parts = std::move(parts);
    SendMsg(t.addr, c);
  }
}

void Memberlist::PushPullLoop() {
  while (Sleep(cfg_.push_pull_interval)) {
    std::vector<Member> alive;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (leaving_) continue;
      for (const auto& [name, e] : nodes_) {
        if (name != cfg_.name && e.m.state == MemberState::kAlive) alive.push_back(e.m);
      }
    }
    // Also guards the draw below, where size() - 1 would wrap around for an empty list.
    if (alive.empty()) continue;
    size_t i;
    {
      std::lock_guard<std::mutex> l(rng_mu_);
      i = std::uniform_int_distribution<size_t>(0, alive.size() - 1)(rng_);
    }
    if (auto err = PushPull(alive[i].addr, false)) {
      Log("ERR", "push/pull with " + alive[i].name + " failed: " + err.Text());
    }
  }
}

void Memberlist::SuspicionLoop() {
  // The loop expires ack waiters too, so it has to tick at least as often as the probe time-out.
  const auto tick = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(100), cfg_.probe_timeout);
  while (Sleep(tick)) {
    auto now = SteadyClock::now();
    // Expired members are only collected under mu_, because DeadNode takes that lock itself. If
    // one refutes in between, its higher incarnation makes the recorded one too old to apply.
    std::vector<std::pair<std::string, uint32_t>> expired;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The longer of the two periods, since both Gossip and the address reclaim rule still need
      // the entry until theirs is over.
      const auto forget = std::max(cfg_.gossip_to_the_dead_time, cfg_.dead_node_reclaim_time);
      for (auto it = nodes_.begin(); it != nodes_.end();) {
        const NodeEntry& e = it->second;
        if (e.m.state == MemberState::kSuspect && now >= e.suspect_deadline) {
          expired.emplace_back(e.m.name, e.m.incarnation);
        }
        bool gone = e.m.state == MemberState::kDead || e.m.state == MemberState::kLeft;
        if (gone && it->first != cfg_.name && now - e.changed > forget) {
          it = nodes_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& [name, inc] : expired) {
      Log("INFO", "marking " + name + " as failed, suspect timeout reached");
      DeadNode(name, inc, cfg_.name);
    }
    std::vector<uint64_t> stale;
    {
      std::lock_guard<std::mutex> l(ack_mu_);
      for (const auto& [seq, w] : acks_) {
        if (now >= w.deadline) stale.push_back(seq);
      }
    }
    // An ack that arrived in the meantime has already removed its waiter, and then this call does
    // nothing.
    for (uint64_t seq : stale) InvokeAck(seq, false);
  }
}

}  // namespace dravel::memberlist
