/*
 * Moves references to links in and out of a map that is touched only on the main queue; at
 * shutdown each link is stopped while still listed, and then all are released together.
 */
#include "ConnectionTable.h"

#include "TaskExecutor.h"

void ConnectionTable::put(uint64_t id, RefPtr<IConnection> connection)
{
    SV_ASSERT_ON_QUEUE(_te);
    _connections[id] = std::move(connection);
}

RefPtr<IConnection> ConnectionTable::take(uint64_t id)
{
    SV_ASSERT_ON_QUEUE(_te);
    auto it = _connections.find(id);
    if (it == _connections.end())
    {
        return RefPtr<IConnection>();
    }
    RefPtr<IConnection> c = std::move(it->second);
    _connections.erase(it);
    return c;
}

void ConnectionTable::stopAll()
{
    SV_ASSERT_ON_QUEUE(_te);
    for (auto& kv : _connections)
    {
        kv.second->stop();
    }
    _connections.clear();
}
