// CommandQueues.cpp - the control server's waiting commands: admission against the bounds, departures, turns
#include "CommandQueues.h"

CommandQueues::Admission CommandQueues::offer(quint64 client, Command command) {
    const auto it = mQueues.constFind(client);
    const int mine = it == mQueues.cend() ? 0 : it->commands.size();
    const qint64 myBytes = it == mQueues.cend() ? 0 : it->bytes;
    if (mine >= mLimits.clientCommands || myBytes + command.bytes > mLimits.clientBytes) return Admission::ClientFull;
    if (mine > 0 && (mCommands >= mLimits.allCommands || mBytes + command.bytes > mLimits.allBytes))
        return Admission::AllFull;
    push(client, std::move(command));
    return Admission::Taken;
}

void CommandQueues::push(quint64 client, Command command) {
    Queue& q = mQueues[client];
    q.bytes += command.bytes;
    mBytes += command.bytes;
    ++mCommands;
    q.commands.enqueue(std::move(command));
}

CommandQueues::Departure CommandQueues::leave(quint64 client) {
    Departure d;
    if (client == kDeparted) return d;
    // The job it waits for is ahead of whatever its kept commands will ask: they wait for it in the departed queue.
    const auto holds = mHolds.find(client);
    if (holds != mHolds.end()) {
        mHandedOver[client] += *holds;
        mHolds[kDeparted] += *holds;
        mHolds.erase(holds);
    }
    const auto it = mQueues.find(client);
    if (it == mQueues.end()) return d;
    Queue gone = std::move(*it);
    mQueues.erase(it);
    mCommands -= gone.commands.size();
    mBytes -= gone.bytes;
    for (Command& c : gone.commands) {
        if (c.changesState) {
            ++d.kept;
            push(kDeparted, std::move(c));
        } else {
            ++d.dropped;
        }
    }
    return d;
}

void CommandQueues::drop(quint64 client) {
    const auto it = mQueues.find(client);
    if (it == mQueues.end()) return;
    mCommands -= it->commands.size();
    mBytes -= it->bytes;
    mQueues.erase(it);
}

void CommandQueues::hold(quint64 client) { ++mHolds[client]; }

void CommandQueues::release(quint64 client) {
    // Released once each: a release without a hold (after clear()) changes nothing.
    auto count = [this](quint64 key) {
        const auto it = mHolds.find(key);
        if (it != mHolds.end() && --*it <= 0) mHolds.erase(it);
    };
    if (mHolds.contains(client)) {
        count(client);
        return;
    }
    const auto moved = mHandedOver.find(client);
    if (moved == mHandedOver.end()) return;
    if (--*moved <= 0) mHandedOver.erase(moved);
    count(kDeparted);
}

bool CommandQueues::isHeld(quint64 client) const { return mHolds.contains(client); }

QList<quint64> CommandQueues::waitingClients() const { return mQueues.keys(); }

bool CommandQueues::nextClient(quint64 last, quint64& client) const {
    if (mQueues.isEmpty()) return false;
    const auto start = mQueues.upperBound(last);
    for (auto it = start; it != mQueues.cend(); ++it)
        if (!mHolds.contains(it.key())) {
            client = it.key();
            return true;
        }
    for (auto it = mQueues.cbegin(); it != start; ++it)
        if (!mHolds.contains(it.key())) {
            client = it.key();
            return true;
        }
    return false;
}

bool CommandQueues::take(quint64 client, Command& command) {
    const auto it = mQueues.find(client);
    if (it == mQueues.end()) return false;
    command = it->commands.dequeue();
    it->bytes -= command.bytes;
    mBytes -= command.bytes;
    --mCommands;
    if (it->commands.isEmpty()) mQueues.erase(it);
    return true;
}

int CommandQueues::waiting(quint64 client) const {
    const auto it = mQueues.constFind(client);
    return it == mQueues.cend() ? 0 : it->commands.size();
}

void CommandQueues::clear() {
    mQueues.clear();
    mHolds.clear();
    mHandedOver.clear();
    mCommands = 0;
    mBytes = 0;
}
