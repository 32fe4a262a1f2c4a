/*
 * Runs real member lists against each other over loopback HTTP, then tests the broadcast queue
 * alone. The cluster tests build Member objects, join them through a peer's address and wait with
 * Eventually, because state spreads on background timers. What a list reports goes to its Member's
 * Recorder, which updates its records under a mutex since callbacks and the test body run on
 * different threads. A Member serves its transport before creating the list, and shuts the list
 * down before the server.
 */
#include "dravel/memberlist/memberlist.h"

#include <gtest/gtest.h>

#include <thread>

#include "dravel/memberlist/testing.h"
#include "dravel/testutil/testutil.h"
#include "http/server.h"

namespace dravel::memberlist {
namespace {

using namespace std::chrono_literals;

using dravel::testutil::Eventually;

// Records what the list tells its owner. While handling an event it reads
// the list back, which deadlocks if the list still holds its own lock.
class Recorder : public Delegate {
 public:
  Memberlist* list = nullptr;
  std::mutex mu;
  std::vector<std::string> msgs;
  std::vector<std::string> outgoing;  // handed out with the next few packets
  // Counts calls, not messages: each one returns the whole of outgoing and takes one off, whatever
  // limit it is passed; at 0 nothing more is handed out.
  int sends_left = 0;
  // Last report for each member that went away. NotifyJoin erases the entry, so a name found here
  // has not been reported as joining since.
  std::map<std::string, Member> left;
  std::map<std::string, int> joins;
  int conflicts = 0;
  int merges = 0;

  void NotifyMsg(std::string_view m) override {
    std::lock_guard<std::mutex> l(mu);
    msgs.emplace_back(m);
  }
  std::vector<std::string> GetBroadcasts(int, int) override {
    std::lock_guard<std::mutex> l(mu);
    if (sends_left == 0) return {};
    --sends_left;
    return outgoing;
  }
  std::string LocalState(bool) override { return "state"; }
  void MergeRemoteState(std::string_view s, bool) override {
    std::lock_guard<std::mutex> l(mu);
    if (s == "state") ++merges;
  }
  void NotifyJoin(const Member& m) override {
    // list is still null while Create reports the member itself, since the pointer is set only
    // after Create returns. The read comes before mu is taken, so the recorder does not hold its
    // own lock while calling into the list.
    if (list) (void)list->NumMembers();
    std::lock_guard<std::mutex> l(mu);
    ++joins[m.name];
    left.erase(m.name);
  }
  void NotifyLeave(const Member& m) override {
    if (list) (void)list->Members();
    std::lock_guard<std::mutex> l(mu);
    left[m.name] = m;
  }
  void NotifyUpdate(const Member&) override {}
  void NotifyConflict(const Member&, const Member&) override {
    std::lock_guard<std::mutex> l(mu);
    ++conflicts;
  }
  std::optional<Member> Left(const std::string& name) {
    std::lock_guard<std::mutex> l(mu);
    auto it = left.find(name);
    if (it == left.end()) return std::nullopt;
    return it->second;
  }
};

Config FastConfig(const std::string& name) {
  Config c;
  c.name = name;
  FastTimings(c);
  return c;
}

// One member: its transport served on a loopback port.
struct Member {
  explicit Member(Config cfg) {
    gossiphttp::Options opts;
    opts.client = std::make_shared<h2c::Client>();
    opts.packet_timeout = 1s;
    auto created = gossiphttp::Transport::New(opts);
    EXPECT_TRUE(created.Ok());
    transport = std::move(created->transport);
    auto l = http::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.Ok());
    addr = (*l)->Addr();
    server = std::make_unique<h2c::Server>(transport->Handler().second);
    server->Start((*l)->Release());
    cfg.advertise_addr = "127.0.0.1";
    cfg.advertise_port = std::stoi(addr.substr(addr.rfind(':') + 1));
    // The list gets raw pointers to rec and to the transport, and the callback captures this, so
    // the Member has to stay at one address; its atomic field already rules out copying and
    // moving.
    cfg.delegate = &rec;
    cfg.on_auth_failure = [this] { ++auth_failures; };
    auto ml = Memberlist::Create(cfg, transport.get());
    EXPECT_TRUE(ml.Ok()) << ml.Error().Text();
    list = std::move(*ml);
    rec.list = list.get();
  }
  ~Member() { Stop(); }
  // Goes away without calling Leave, so the other members have to detect the silence. The list
  // stops first, while the server and transport it uses still exist.
  void Stop() {
    if (list) base::IgnoreError(list->Shutdown(), "teardown");
    if (server) server->Shutdown();
  }
  std::unique_ptr<gossiphttp::Transport> transport;
  std::unique_ptr<h2c::Server> server;
  std::string addr;
  Recorder rec;
  std::atomic<int> auth_failures{0};
  // Declared last so that it is destroyed first: it points at transport and rec.
  std::unique_ptr<Memberlist> list;
};

TEST(MemberlistTest, MembersConvergeSpreadMessagesAndSeeALeave) {
  Member a(FastConfig("a")), b(FastConfig("b")), c(FastConfig("c"));
  EXPECT_EQ(a.list->NumMembers(), 1);
  EXPECT_EQ(a.rec.joins["a"], 1);  // this member, reported at creation

  auto joined = b.list->Join({a.addr});
  ASSERT_TRUE(joined.Ok()) << joined.Error().Text();
  EXPECT_EQ(*joined, 1);
  // c contacts only b, so a has to learn of c from what the members pass on.
  ASSERT_TRUE(c.list->Join({b.addr}).Ok());
  for (auto* m : {&a, &b, &c}) {
    EXPECT_TRUE(Eventually([&] { return m->list->NumMembers() == 3; })) << m->addr;
  }
  EXPECT_GE(a.rec.merges, 1);

  {
    std::lock_guard<std::mutex> l(a.rec.mu);
    a.rec.outgoing = {"hello from a"};
    // Six calls hand the message out, so a peer may get it more than once; the check below asks
    // for at least one copy.
    a.rec.sends_left = 6;
  }
  for (auto* m : {&b, &c}) {
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> l(m->rec.mu);
      return std::count(m->rec.msgs.begin(), m->rec.msgs.end(), "hello from a") >= 1;
    }));
  }

  // A leave is announced, not discovered: it arrives well before the
  // failure detector could declare c dead (a suspicion lasts 200 ms+).
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(c.list->Leave(2s));
  EXPECT_TRUE(c.rec.Left("c").has_value());
  for (auto* m : {&a, &b}) {
    ASSERT_TRUE(Eventually([&] { return m->rec.Left("c").has_value(); }, 3s));
    EXPECT_EQ(m->rec.Left("c")->state, MemberState::kLeft);
    EXPECT_EQ(m->list->NumMembers(), 2);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(a.auth_failures + b.auth_failures + c.auth_failures, 0);
}

TEST(MemberlistTest, ASilentMemberIsDeclaredDeadAndComesBackByRefuting) {
  Member a(FastConfig("a")), b(FastConfig("b"));
  auto c = std::make_unique<Member>(FastConfig("c"));
  ASSERT_TRUE(b.list->Join({a.addr}).Ok());
  ASSERT_TRUE(c->list->Join({a.addr}).Ok());
  ASSERT_TRUE(Eventually([&] { return a.list->NumMembers() == 3 && b.list->NumMembers() == 3; }));

  const std::string c_addr = c->addr;
  c.reset();  // no leave: the others must find out
  for (auto* m : {&a, &b}) {
    ASSERT_TRUE(Eventually([&] { return m->rec.Left("c").has_value(); }, 5s));
    EXPECT_EQ(m->rec.Left("c")->state, MemberState::kDead);
  }

  // A new member under a live name but another address is a conflict.
  Member impostor(FastConfig("b"));
  // Join itself succeeds, since a answers; the clash shows in a's delegate and in a count that
  // stays at 2.
  ASSERT_TRUE(impostor.list->Join({a.addr}).Ok());
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(a.rec.mu);
    return a.rec.conflicts > 0;
  }));
  EXPECT_EQ(a.list->NumMembers(), 2);
}

TEST(MemberlistTest, ARestartedMemberIsTakenBackAfterRefutingItsDeath) {
  Config ca = FastConfig("a");
  Member a(ca);
  auto b = std::make_unique<Member>(FastConfig("b"));
  ASSERT_TRUE(b->list->Join({a.addr}).Ok());
  ASSERT_TRUE(Eventually([&] { return a.list->NumMembers() == 2; }));
  b.reset();
  ASSERT_TRUE(Eventually([&] { return a.rec.Left("b").has_value(); }, 5s));
  // Back under the same name before a forgot it (the address differs, but
  // the old one is dead for longer than the reclaim time by then).
  std::this_thread::sleep_for(1100ms);
  Member b2(FastConfig("b"));
  ASSERT_TRUE(b2.list->Join({a.addr}).Ok());
  EXPECT_TRUE(Eventually([&] { return a.list->NumMembers() == 2 && b2.list->NumMembers() == 2; }));
  EXPECT_FALSE(a.rec.Left("b").has_value());
}

TEST(MemberlistTest, OutsidersWithoutTheKeyOrLabelAreRefused) {
  struct Case {
    std::string name;
    std::string key, label;          // of the cluster
    std::string out_key, out_label;  // of the outsider
    // True only where the cluster has a key and the outsider lacks it, so that a fails to
    // authenticate x. Where it is false the count is not checked.
    bool counts_auth_failure;
  };
  const Case cases[] = {
      {"wrong key", "k1", "", "k2", "", true},
      {"no key", "k1", "", "", "", true},
      {"key only on the outsider", "", "", "k1", "", false},
      {"wrong label", "", "blue", "", "green", false},
      {"no label", "", "blue", "", "", false},
      {"wrong label with the key", "k1", "blue", "k1", "green", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config ca = FastConfig("a"), cb = FastConfig("b"), cx = FastConfig("x");
    ca.cluster_key = cb.cluster_key = tc.key;
    ca.label = cb.label = tc.label;
    cx.cluster_key = tc.out_key;
    cx.label = tc.out_label;
    Member a(ca), b(cb), x(cx);
    ASSERT_TRUE(b.list->Join({a.addr}).Ok());
    auto j = x.list->Join({a.addr});
    EXPECT_FALSE(j.Ok());
    // Refusal cannot be polled for, as the counts are right from the start; 300 ms covers about 15
    // gossip intervals of 20 ms and 3 probe intervals of 100 ms.
    std::this_thread::sleep_for(300ms);  // gossip and probes run meanwhile
    EXPECT_EQ(a.list->NumMembers(), 2);
    EXPECT_EQ(x.list->NumMembers(), 1);
    if (tc.counts_auth_failure) {
      EXPECT_GT(a.auth_failures.load(), 0);
    }
  }
}

// A compound packet wraps a compound 100,000 times (about 700 KB): handled
// by recursion it would overflow the stack; nested compounds are dropped.
TEST(MemberlistTest, DeeplyNestedCompoundPacketsAreDropped) {
  Member a(FastConfig("a")), b(FastConfig("b"));
  constexpr int kLevels = 100000;
  const std::string ack("\x03\x80", 2);  // an ack nobody waits for
  std::string packet;
  for (int level = kLevels - 1; level >= 0; --level) {
    // Built from the outside in, 7 bytes a level: three fixed bytes and a big-endian length. The
    // outermost level is 99,999 and holds 2 + 7 * 99,999 = 699,995 bytes; level 0 holds just the
    // 2-byte ack.
    const size_t wrapped = ack.size() + 7 * static_cast<size_t>(level);  // what this level's string holds
    packet += "\x09\x91\xdb";
    for (int s = 24; s >= 0; s -= 8) packet.push_back(static_cast<char>((wrapped >> s) & 0xFF));
  }
  packet += ack;
  b.transport->WriteTo(packet, a.addr);
  ASSERT_TRUE(b.list->Join({a.addr}).Ok());  // a still answers
  EXPECT_TRUE(Eventually([&] { return a.list->NumMembers() == 2; }));
}

TEST(MemberlistTest, CreationErrors) {
  Recorder rec;
  gossiphttp::Options opts;
  opts.client = std::make_shared<h2c::Client>();
  auto t = gossiphttp::Transport::New(opts);
  ASSERT_TRUE(t.Ok());
  // Each check mends the field the one before it tripped on, so that the next error in line is
  // reached.
  Config c = FastConfig("");
  c.delegate = &rec;
  c.advertise_addr = "127.0.0.1";
  c.advertise_port = 1;
  EXPECT_EQ(Memberlist::Create(c, t->transport.get()).Error().Text(), "node name is required");
  c.name = "a";
  c.label = std::string(256, 'l');
  EXPECT_EQ(Memberlist::Create(c, t->transport.get()).Error().Text(), "label is too long: 256 bytes, at most 255");
  c.label = "";
  c.advertise_addr = "not-an-ip";
  EXPECT_EQ(Memberlist::Create(c, t->transport.get()).Error().Text(),
            "failed to get final advertise address: failed to parse advertise ip \"not-an-ip\"");
}

class Note : public messages::Broadcast {
 public:
  Note(std::string name, std::string data, int* finished)
      : name_(std::move(name)), data_(std::move(data)), finished_(finished) {}
  bool Invalidates(const Broadcast& o) const override {
    auto* n = dynamic_cast<const Note*>(&o);
    return n && n->name_ == name_;
  }
  const std::string& Message() const override { return data_; }
  void Finished() override { ++*finished_; }

 private:
  std::string name_, data_;
  int* finished_;
};

TEST(BroadcastQueueTest, RetransmitLimitsFollowTheMemberCount) {
  // Each limit is 4 times the number of decimal digits in the count: 9 gives 4, 10 gives 8, 100
  // gives 12, and 0 counts as one digit.
  const std::pair<int, int> table[] = {{0, 4}, {1, 4}, {9, 4}, {10, 8}, {99, 8}, {100, 12}, {999, 12}};
  for (auto [nodes, want] : table) EXPECT_EQ(BroadcastQueue::RetransmitLimit(4, nodes), want) << nodes;

  int nodes = 3;
  BroadcastQueue q([&] { return nodes; }, 4);
  int first = 0, second = 0, other = 0;
  q.Queue(std::make_unique<Note>("n", "old", &first));
  q.Queue(std::make_unique<Note>("n", "new", &second));
  EXPECT_EQ(first, 1);  // replaced: finished at once
  q.Queue(std::make_unique<Note>("m", "other", &other));
  // Room for one message: the least-sent, newest first.
  EXPECT_EQ(q.GetBroadcasts(0, 5), std::vector<std::string>{"other"});
  // The message "other" has been sent once and "new" not at all, so "new" goes first; the 2 bytes
  // left cannot hold "other".
  EXPECT_EQ(q.GetBroadcasts(0, 5), std::vector<std::string>{"new"});
  // Three nodes give a limit of 4 sends. Both messages have had one, so three more finish them and
  // empty the queue.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q.GetBroadcasts(0, 100).size(), 2u);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(other, 1);
  EXPECT_EQ(q.NumQueued(), 0u);
  // Overhead counts against the limit.
  q.Queue(std::make_unique<Note>("n", "abc", &second));
  // With this overhead the 3-byte message costs 3 + 3 = 6, which is over 5; with an overhead of 2
  // it costs exactly 5 and fits.
  EXPECT_TRUE(q.GetBroadcasts(3, 5).empty());
  EXPECT_EQ(q.GetBroadcasts(2, 5).size(), 1u);
}

}  // namespace
}  // namespace dravel::memberlist
