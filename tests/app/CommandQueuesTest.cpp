// CommandQueuesTest.cpp - the control server's waiting commands: what a departed client leaves behind, the
// bounds of each client and of all together, the turns in which they are served, and the queues held while a
// recording job of theirs runs
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "app/CommandQueues.h"

namespace {

using Admission = CommandQueues::Admission;
constexpr quint64 kDeparted = CommandQueues::kDeparted;

// A command named `name`: one that changes state when `changes`, `bytes` long.
CommandQueues::Command Cmd(const char* name, bool changes, qint64 bytes = 10) {
    CommandQueues::Command c;
    c.request.insert(QStringLiteral("cmd"), QString::fromLatin1(name));
    c.changesState = changes;
    c.bytes = bytes;
    return c;
}

// Serves until nothing waits, as the server does: one command at a time, each of the waiting client after the one
// served last. Returns "client:name" in the order they ran.
std::vector<std::string> ServeAll(CommandQueues& q) {
    std::vector<std::string> ran;
    quint64 last = 0, id = 0;
    while (q.nextClient(last, id)) {
        last = id;
        CommandQueues::Command c;
        EXPECT_TRUE(q.take(id, c));
        ran.push_back((id == kDeparted ? std::string("gone") : std::to_string(id)) + ":" +
                      c.request.value(QStringLiteral("cmd")).toString().toStdString());
    }
    return ran;
}

// Commands served from `last` on until `client`'s turn comes: the commands of others that run before it.
int Before(const CommandQueues& q, quint64 last, quint64 client) {
    int others = 0;
    quint64 id = 0;
    while (q.nextClient(last, id) && id != client) {
        last = id;
        ++others;
    }
    return others;
}

}  // namespace

// A client that leaves takes the commands that only answer it; those that change state still run, in its order,
// in the departed clients' queue, which takes one turn after the present clients.
TEST(CommandQueues, ADepartedClientsAnswersAreDroppedAndItsChangesRunInOrder) {
    CommandQueues q({256, 8 << 20, 1024, 16 << 20});
    ASSERT_EQ(q.offer(1, Cmd("status", false)), Admission::Taken);
    ASSERT_EQ(q.offer(1, Cmd("set_parameter", true)), Admission::Taken);
    ASSERT_EQ(q.offer(1, Cmd("get_image", false)), Admission::Taken);
    ASSERT_EQ(q.offer(1, Cmd("start_writing", true)), Admission::Taken);
    ASSERT_EQ(q.offer(1, Cmd("get_stats", false)), Admission::Taken);
    ASSERT_EQ(q.offer(2, Cmd("status", false)), Admission::Taken);
    ASSERT_EQ(q.offer(2, Cmd("get_parameter", false)), Admission::Taken);

    const CommandQueues::Departure d = q.leave(1);
    EXPECT_EQ(d.dropped, 3);
    EXPECT_EQ(d.kept, 2);
    EXPECT_EQ(q.waiting(), 4);
    EXPECT_EQ(q.waitingBytes(), 40);
    EXPECT_EQ(q.waiting(1), 0);
    EXPECT_EQ(q.waiting(kDeparted), 2);
    // A second departure of the same client, or of one that had nothing waiting, changes nothing.
    EXPECT_EQ(q.leave(1).dropped + q.leave(1).kept + q.leave(7).dropped, 0);

    // A client that comes later is served before the departed queue in each turn.
    ASSERT_EQ(q.offer(3, Cmd("status", false)), Admission::Taken);
    EXPECT_EQ(ServeAll(q), (std::vector<std::string>{"2:status", "3:status", "gone:set_parameter", "2:get_parameter",
                                                     "gone:start_writing"}));
    EXPECT_EQ(q.waitingBytes(), 0);

    // Closed by the server: everything of the client goes, what changes state too.
    ASSERT_EQ(q.offer(4, Cmd("set_parameter", true)), Admission::Taken);
    ASSERT_EQ(q.offer(4, Cmd("status", false)), Admission::Taken);
    q.drop(4);
    EXPECT_EQ(q.waiting(), 0);
    EXPECT_EQ(q.waitingBytes(), 0);
    EXPECT_TRUE(q.waitingClients().isEmpty());
}

// Each client's bound and the bound of all clients together (present and gone), by commands and by bytes. A client
// with nothing waiting is never refused by the shared bound.
TEST(CommandQueues, EachClientsBoundAndTheSharedBound) {
    // Per client: 4 commands, 100 bytes; all together: 6 commands, 150 bytes.
    const CommandQueues::Limits limits{4, 100, 6, 150};
    struct Offer {
        quint64 client;
        qint64 bytes;
        bool changes;
        Admission expected;
    };
    struct Case {
        const char* what;
        std::vector<Offer> offers;
        std::vector<quint64> leaving;  // clients that leave after the offers (then one more offer may follow)
        std::vector<Offer> after;
        int waiting;  // commands waiting at the end
    };
    const Admission T = Admission::Taken, C = Admission::ClientFull, A = Admission::AllFull;
    const Case cases[] = {
        {"a client's fifth command",
         {{1, 10, false, T}, {1, 10, false, T}, {1, 10, false, T}, {1, 10, false, T}, {1, 10, false, C}},
         {},
         {},
         4},
        {"a client's bytes", {{1, 90, false, T}, {1, 11, false, C}, {1, 10, false, T}}, {}, {}, 2},
        {"one message beyond a client's bytes", {{1, 101, false, C}}, {}, {}, 0},
        {"all commands: a client with some waiting is refused, one with none is taken",
         {{1, 1, false, T},
          {1, 1, false, T},
          {2, 1, false, T},
          {2, 1, false, T},
          {3, 1, false, T},
          {3, 1, false, T},
          {1, 1, false, A},
          {4, 1, false, T},
          {4, 1, false, A},
          {5, 1, false, T}},
         {},
         {},
         8},
        {"all bytes", {{1, 100, false, T}, {2, 40, false, T}, {2, 20, false, A}, {2, 10, false, T}}, {}, {}, 3},
        {"a departed client's changes count towards the shared bound",
         {{1, 1, true, T}, {1, 1, true, T}, {1, 1, true, T}, {1, 1, true, T}, {2, 1, false, T}, {2, 1, false, T}},
         {1},
         {{2, 1, false, A}, {3, 1, false, T}, {3, 1, false, A}},
         7},
        {"a departed client's answers free their room",
         {{1, 1, false, T}, {1, 1, false, T}, {1, 1, false, T}, {1, 1, false, T}, {2, 1, false, T}, {2, 1, false, T}},
         {1},
         {{2, 1, false, T}, {2, 1, false, T}, {2, 1, false, C}},
         4},
    };
    for (const Case& k : cases) {
        CommandQueues q(limits);
        auto run = [&](const std::vector<Offer>& offers) {
            for (size_t i = 0; i < offers.size(); ++i) {
                const Offer& o = offers[i];
                const int before = q.waiting();
                const Admission got = q.offer(o.client, Cmd("c", o.changes, o.bytes));
                EXPECT_EQ(static_cast<int>(got), static_cast<int>(o.expected)) << k.what << ", offer " << i;
                EXPECT_EQ(q.waiting(), before + (got == Admission::Taken ? 1 : 0)) << k.what << ", offer " << i;
            }
        };
        run(k.offers);
        for (const quint64 c : k.leaving) q.leave(c);
        run(k.after);
        EXPECT_EQ(q.waiting(), k.waiting) << k.what;
        ServeAll(q);
        EXPECT_EQ(q.waitingBytes(), 0) << k.what;
    }
}

// Forty clients that each queue as many commands as they may and leave, round after round, while one client asks
// for its status: nothing that only answered the crowd runs, what the crowd changed runs once each, the waiting
// commands stay within the shared bound, and the status is served in the first turn after it was asked.
TEST(CommandQueues, ACrowdThatQueuesAndLeavesCannotHoldUpAnotherClient) {
    CommandQueues q({256, 8 << 20, 1024, 16 << 20});
    const quint64 kNormal = 1;
    quint64 next = 2;
    int changes = 0, taken = 0, refused = 0, peak = 0;
    std::vector<std::string> ran;
    for (int round = 0; round < 3; ++round) {
        for (int c = 0; c < 40; ++c, ++next) {
            for (int i = 0; i < 250; ++i) {
                // One set_parameter among get_image and status requests.
                const bool change = i == 100;
                const Admission a =
                    q.offer(next, Cmd(change ? "set_parameter" : (i % 2 ? "status" : "get_image"), change, 2048));
                if (a == Admission::Taken) {
                    ++taken;
                    changes += change;
                } else {
                    ++refused;
                    break;  // the server closes a refused client: it sends nothing more
                }
                peak = std::max(peak, q.waiting());
            }
            if (q.waiting(next) > 0) q.leave(next);
            EXPECT_LE(q.waitingBytes(), (16 << 20) + 40 * 2048);
        }
        // The other client asks; its status comes right after the departed clients' one command, whatever
        // they left.
        ASSERT_EQ(q.offer(kNormal, Cmd("status", false)), Admission::Taken);
        EXPECT_LE(Before(q, kNormal, kNormal), 1);
        for (const std::string& r : ServeAll(q)) ran.push_back(r);
    }
    // Each departed client left at most its one change behind; the other client ran its three status requests.
    int crowdRuns = 0, normalRuns = 0;
    for (const std::string& r : ran) {
        if (r.rfind("gone:", 0) == 0) {
            ++crowdRuns;
            EXPECT_EQ(r, "gone:set_parameter");
        } else {
            ++normalRuns;
            EXPECT_EQ(r, "1:status");
        }
    }
    EXPECT_EQ(crowdRuns, changes);
    EXPECT_EQ(normalRuns, 3);
    EXPECT_LE(peak, 1024 + 1);
    EXPECT_EQ(refused, 0);  // each client leaves within its own bound and the answers it left go with it
    EXPECT_EQ(taken, 3 * 40 * 250);

    // All forty at once, their commands arriving interleaved: past the shared bound a client with commands
    // waiting is refused (the server closes it and drops what it had waiting), while the other client, with
    // nothing waiting, is still taken.
    std::vector<bool> closed(40, false);
    peak = 0;
    int closedCount = 0;
    for (int i = 0; i < 250; ++i) {
        for (int c = 0; c < 40; ++c) {
            if (closed[size_t(c)]) continue;
            const quint64 id = next + quint64(c);
            const Admission a = q.offer(id, Cmd(i == 0 ? "set_parameter" : "get_image", i == 0, 2048));
            if (a == Admission::AllFull) {
                q.drop(id);
                closed[size_t(c)] = true;
                ++closedCount;
            } else {
                ASSERT_EQ(a, Admission::Taken);
            }
            peak = std::max(peak, q.waiting());
        }
    }
    EXPECT_GT(closedCount, 0);
    EXPECT_LE(peak, 1024 + 40);
    ASSERT_EQ(q.offer(kNormal, Cmd("status", false)), Admission::Taken);
    // From wherever the turn stands, each waiting client runs at most one command before it.
    EXPECT_LE(Before(q, next + 20, kNormal), q.waitingClients().size() - 1);
    // The rest leave: only their changes stay, one each.
    int kept = 0;
    for (int c = 0; c < 40; ++c)
        if (!closed[size_t(c)]) kept += q.leave(next + quint64(c)).kept;
    EXPECT_EQ(kept, 40 - closedCount);
    EXPECT_EQ(q.waiting(), 1 + kept);
}

// A held client (its stop waits for the recording's files to close) is passed over in every turn, wherever it
// stands, and keeps its commands in order; nothing is served when only held clients wait.
TEST(CommandQueues, AHeldClientIsPassedOverAndKeepsItsOrder) {
    CommandQueues q({256, 8 << 20, 1024, 16 << 20});
    for (quint64 c : {1, 2, 3}) {
        ASSERT_EQ(q.offer(c, Cmd("status", false)), Admission::Taken);
        ASSERT_EQ(q.offer(c, Cmd("start_writing", true)), Admission::Taken);
    }
    quint64 id = 0;
    for (quint64 held : {1, 2, 3}) {
        q.hold(held);
        // From every place of the turn: the next client that is not held.
        for (quint64 last : {0, 1, 2, 3}) {
            ASSERT_TRUE(q.nextClient(last, id));
            EXPECT_NE(id, held) << "last " << last;
            quint64 want = last % 3 + 1;
            if (want == held) want = want % 3 + 1;
            EXPECT_EQ(id, want) << "held " << held << " last " << last;
        }
        q.release(held);
    }
    for (quint64 c : {1, 2, 3}) q.hold(c);
    EXPECT_FALSE(q.nextClient(0, id));
    for (quint64 c : {1, 2, 3}) q.release(c);
    // Released, the held client's commands come in the order it sent them.
    CommandQueues::Command c;
    ASSERT_TRUE(q.take(2, c));
    EXPECT_EQ(c.request.value(QStringLiteral("cmd")).toString(), QStringLiteral("status"));
    ASSERT_TRUE(q.take(2, c));
    EXPECT_EQ(c.request.value(QStringLiteral("cmd")).toString(), QStringLiteral("start_writing"));
}

namespace {

// The server's turns next to its recording control thread: a recording command holds the queue it came from and
// hands a job to the control thread, which does one job at a time; jobs are slow, so the server serves whatever it
// may before the next job ends.
struct RecordingServer {
    CommandQueues q{{256, 8 << 20, 1024, 16 << 20}};
    struct Job {
        quint64 holder;
        std::string what;
    };
    std::deque<Job> jobs;
    std::vector<std::string> ran;  // "client:cmd" in the order they were served
    std::vector<std::string> done;  // the jobs in the order they ended
    quint64 last = 0;

    static std::string Name(quint64 id, const CommandQueues::Command& c) {
        return (id == kDeparted ? std::string("gone") : std::to_string(id)) + ":" +
               c.request.value(QStringLiteral("cmd")).toString().toStdString();
    }
    void serve() {
        quint64 id = 0;
        while (q.nextClient(last, id)) {
            last = id;
            CommandQueues::Command c;
            ASSERT_TRUE(q.take(id, c));
            ran.push_back(Name(id, c));
            const QString cmd = c.request.value(QStringLiteral("cmd")).toString();
            if (cmd == QLatin1String("start_writing") || cmd == QLatin1String("stop_writing")) {
                q.hold(id);
                jobs.push_back({id, ran.back()});
            }
        }
    }
    bool endJob() {
        if (jobs.empty()) return false;
        const Job j = jobs.front();
        jobs.pop_front();
        done.push_back(j.what);
        q.release(j.holder);
        return true;
    }
};

}  // namespace

// A client queues start/stop pairs and leaves; another client asks to start a recording whenever it may come
// (after any number of the departed client's jobs). The departed queue takes its next recording command only when
// the job of the one before it is done, so the other client's job is behind at most one of its jobs; the departed
// client's commands all still run, in the order it sent them.
TEST(CommandQueues, ADepartedQueueWaitsForEachRecordingJobAsAPresentClientDoes) {
    const int pairs = 6;
    for (int after = 0; after <= 2 * pairs; ++after) {
        RecordingServer s;
        for (int i = 0; i < pairs; ++i) {
            ASSERT_EQ(s.q.offer(1, Cmd("start_writing", true)), Admission::Taken);
            ASSERT_EQ(s.q.offer(1, Cmd("stop_writing", true)), Admission::Taken);
        }
        ASSERT_EQ(s.q.leave(1).kept, 2 * pairs);
        s.serve();
        for (int k = 0; k < after; ++k) {
            ASSERT_TRUE(s.endJob());
            s.serve();
        }
        // Nothing but the one job of the departed queue is ahead of it, however long its jobs take.
        EXPECT_LE(s.jobs.size(), 1u) << "after " << after;
        ASSERT_EQ(s.q.offer(2, Cmd("start_writing", true)), Admission::Taken);
        s.serve();
        ASSERT_FALSE(s.jobs.empty());
        ASSERT_EQ(s.jobs.back().what, "2:start_writing") << "after " << after;
        EXPECT_LE(s.jobs.size(), 2u) << "after " << after;
        while (s.endJob()) s.serve();
        EXPECT_EQ(s.q.waiting(), 0);
        // Every recording command of the departed client ran, in its order.
        std::vector<std::string> gone, want;
        for (const std::string& r : s.ran)
            if (r.rfind("gone:", 0) == 0) gone.push_back(r);
        for (int i = 0; i < pairs; ++i) {
            want.push_back("gone:start_writing");
            want.push_back("gone:stop_writing");
        }
        EXPECT_EQ(gone, want) << "after " << after;
        EXPECT_FALSE(s.q.isHeld(kDeparted));
        EXPECT_FALSE(s.q.isHeld(2));
    }
}

// A client that leaves while its recording job runs leaves its hold to the departed queue: what it kept waits for
// that job there (with the departed queue's own job, and other departed clients' holds), and the other clients are
// served meanwhile. Releases that match no hold change nothing.
TEST(CommandQueues, AClientThatLeavesWhileHeldHandsItsHoldToTheDepartedQueue) {
    RecordingServer s;
    // Client 1's stop runs; it then sends a start and a stop, client 4 a start, and both leave before their
    // jobs end.
    ASSERT_EQ(s.q.offer(1, Cmd("stop_writing", true)), Admission::Taken);
    ASSERT_EQ(s.q.offer(4, Cmd("start_writing", true)), Admission::Taken);
    s.serve();
    ASSERT_EQ(s.ran, (std::vector<std::string>{"1:stop_writing", "4:start_writing"}));
    ASSERT_EQ(s.q.offer(1, Cmd("start_writing", true)), Admission::Taken);
    ASSERT_EQ(s.q.offer(1, Cmd("stop_writing", true)), Admission::Taken);
    ASSERT_EQ(s.q.offer(1, Cmd("status", false)), Admission::Taken);
    EXPECT_EQ(s.q.leave(1).kept, 2);
    EXPECT_EQ(s.q.leave(4).kept, 0);
    EXPECT_TRUE(s.q.isHeld(kDeparted));
    EXPECT_FALSE(s.q.isHeld(1));
    // Client 3 is served; the departed queue is not while either job runs.
    ASSERT_EQ(s.q.offer(3, Cmd("status", false)), Admission::Taken);
    s.serve();
    EXPECT_EQ(s.ran.back(), "3:status");
    EXPECT_EQ(s.q.waiting(kDeparted), 2);
    ASSERT_TRUE(s.endJob());  // client 1's stop
    s.serve();
    EXPECT_EQ(s.q.waiting(kDeparted), 2);
    // A release that matches no hold (a client never held, or one already released) changes nothing.
    s.q.release(1);
    s.q.release(3);
    s.serve();
    EXPECT_EQ(s.q.waiting(kDeparted), 2);
    ASSERT_TRUE(s.endJob());  // client 4's start
    s.serve();
    // Then one recording command at a time.
    EXPECT_EQ(s.ran.back(), "gone:start_writing");
    EXPECT_EQ(s.q.waiting(kDeparted), 1);
    ASSERT_TRUE(s.endJob());
    s.serve();
    EXPECT_EQ(s.ran.back(), "gone:stop_writing");
    ASSERT_TRUE(s.endJob());
    EXPECT_FALSE(s.endJob());
    EXPECT_FALSE(s.q.isHeld(kDeparted));

    // clear() drops the holds too: a job that ends after it releases nothing, and the queues serve again.
    ASSERT_EQ(s.q.offer(5, Cmd("start_writing", true)), Admission::Taken);
    ASSERT_EQ(s.q.offer(5, Cmd("stop_writing", true)), Admission::Taken);
    s.serve();
    s.q.leave(5);
    ASSERT_TRUE(s.q.isHeld(kDeparted));
    s.q.clear();
    EXPECT_FALSE(s.q.isHeld(kDeparted));
    ASSERT_TRUE(s.endJob());
    ASSERT_EQ(s.q.offer(6, Cmd("start_writing", true)), Admission::Taken);
    s.serve();
    EXPECT_EQ(s.ran.back(), "6:start_writing");
    EXPECT_TRUE(s.q.isHeld(6));
}
