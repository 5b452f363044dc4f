#pragma once

#include "IConnection.h"
#include "QueueAssert.h"
#include "RefPtr.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>

class TaskExecutor;

// The relay server's live links by id, each held by a reference of the table's own, and the source
// of connection ids (accepted links and configured outbound peers share it; ids start at 1).
// Runs on: kxMainQ.
class ConnectionTable
{
public:
    typedef std::unordered_map<uint64_t, RefPtr<IConnection>> Map_t;

    explicit ConnectionTable(TaskExecutor* mainQueue) : _te(mainQueue) {}

    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    uint64_t nextId()
    {
        SV_ASSERT_ON_QUEUE(_te);
        return ++_nextConnectionId;
    }

    IConnection* find(uint64_t id) const
    {
        SV_ASSERT_ON_QUEUE(_te);
        auto it = _connections.find(id);
        return it != _connections.end() ? it->second.get() : nullptr;
    }

    size_t size() const
    {
        SV_ASSERT_ON_QUEUE(_te);
        return _connections.size();
    }

    const Map_t& all() const
    {
        SV_ASSERT_ON_QUEUE(_te);
        return _connections;
    }

    // Lists the link under id, replacing (and letting go of) whatever was listed there.
    void put(uint64_t id, RefPtr<IConnection> connection);
    // Takes the link out; the caller holds the table's reference from then on (empty when none).
    RefPtr<IConnection> take(uint64_t id);
    // Every link stopped and let go of, for the server's stop.
    void stopAll();

private:
    TaskExecutor* _te;                  // borrowed: the owner's "kxMainQ"
    Map_t _connections;
    uint64_t _nextConnectionId = 0;
};
