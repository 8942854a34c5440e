// CommandQueues.h - the control server's commands waiting their turn: a queue per connected client and one for
// the clients that left, each client's and all of them together bounded
#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QQueue>
#include <QtGlobal>

#include <utility>

// Commands are served in turns, one of every queue per turn, so one client's burst does not hold up the others.
// A client that leaves takes with it the commands that would only have answered it; those that change
// something (settings, recording, streaming) still run, in the order it sent them, in the queue of the clients
// that left, which takes one turn like a single client.
// A queue whose command waits for work elsewhere (a recording's files opening or closing) is held: its next
// command is not taken until that work is done. The departed clients' queue is held like any other, so what a
// present client asks waits behind at most one such job of theirs.
class CommandQueues {
public:
    // One waiting command: the request, whether it does anything besides its reply, and the bytes its text took
    // (what the byte bounds count).
    struct Command {
        QJsonObject request;
        bool changesState = false;
        qint64 bytes = 0;
    };
    struct Limits {
        int clientCommands;  // commands one client may have waiting
        qint64 clientBytes;
        int allCommands;  // commands of all clients, present and gone, together
        qint64 allBytes;
    };
    enum class Admission {
        Taken,
        ClientFull,  // beyond the client's own bound
        AllFull  // beyond the bound of all clients together
    };
    // The queue of the clients that left; it comes after every present client's.
    static constexpr quint64 kDeparted = ~quint64(0);

    explicit CommandQueues(const Limits& limits) : mLimits(limits) {}

    const Limits& limits() const { return mLimits; }

    // Queues a command of a present client, or refuses it (nothing is queued then). The bound of all clients
    // does not refuse a client with nothing waiting: a crowd that fills the queues cannot shut out a client that
    // asks one thing at a time (the total stays below the bound plus one command per client).
    Admission offer(quint64 client, Command command);

    // What leaving did to a client's waiting commands.
    struct Departure {
        int dropped = 0;  // answers nobody would read
        int kept = 0;  // moved to the departed clients' queue
    };
    Departure leave(quint64 client);

    // The client was closed by the server: all its commands go.
    void drop(quint64 client);

    // Holds `client`'s queue (kDeparted: the departed clients') until as many releases as holds have come. A
    // client that leaves while held hands its holds to the departed queue, where its kept commands go: they are
    // not taken before the job it waits for is done; its releases then release the departed queue.
    void hold(quint64 client);
    void release(quint64 client);
    bool isHeld(quint64 client) const;

    // The clients that have commands waiting: present ones in the order they came, the departed queue last.
    QList<quint64> waitingClients() const;
    // The client to serve after `last` in a turn of all waiting clients: the next waiting one in that order,
    // after the last the first again, passing over the held ones (waiting for a command of theirs to end).
    // False when nothing waits but held clients' commands.
    bool nextClient(quint64 last, quint64& client) const;
    // Takes the next command of `client`; false when it has none.
    bool take(quint64 client, Command& command);

    int waiting() const { return mCommands; }
    qint64 waitingBytes() const { return mBytes; }
    int waiting(quint64 client) const;
    // Drops every command and every hold.
    void clear();

private:
    struct Queue {
        QQueue<Command> commands;
        qint64 bytes = 0;
    };
    void push(quint64 client, Command command);

    Limits mLimits;
    QMap<quint64, Queue> mQueues;  // no empty queue is kept
    QMap<quint64, int> mHolds;  // holds not yet released, by queue; no zero count is kept
    QMap<quint64, int> mHandedOver;  // holds of clients that left, now the departed queue's, by client
    int mCommands = 0;
    qint64 mBytes = 0;
};
