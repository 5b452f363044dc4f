/*
 * Keeps the requests that await an answer in a map keyed by id. beginTracking adds an entry,
 * cancelTracking removes it before its deadline, and performHousekeeping, which has to be called
 * again and again, reports the overdue ones and removes them.
 */
#include "TransactionManager.h"

#include "Utils.h"

#include <vector>

uint32_t TransactionManager::beginTracking(ON_TXN_TIMEOUT cb, void* ctx, uint32_t timeoutMs)
{
    return beginTracking(cb, ctx, timeoutMs, Utils::getTickMs());
}

uint32_t TransactionManager::beginTracking(ON_TXN_TIMEOUT cb, void* ctx, uint32_t timeoutMs, uint64_t nowMs)
{
    std::lock_guard<std::mutex> g(_lock);
    // 0 means "untracked" on the wire, so the wrap skips it.
    do
    {
        // After 0xFFFFFFFF the counter wraps to 0, which is rejected, and goes on to 1 or the next
        // id not in use.
        _txn++;
    } while (_txn == 0 || _transactions.count(_txn) != 0);

    _transactions[_txn] = Tracker_t{_txn, cb, ctx, nowMs + timeoutMs};
    return _txn;
}

void TransactionManager::cancelTracking(uint32_t txn)
{
    std::lock_guard<std::mutex> g(_lock);
    // An id that has already expired or was never handed out is ignored.
    _transactions.erase(txn);
}

void TransactionManager::cancelAllTracking()
{
    std::lock_guard<std::mutex> g(_lock);
    _transactions.clear();
}

void TransactionManager::performHousekeeping()
{
    performHousekeeping(Utils::getTickMs());
}

void TransactionManager::performHousekeeping(uint64_t nowMs)
{
    std::lock_guard<std::mutex> g(_lock);
    if (_transactions.empty())
        return;

    std::vector<uint32_t> expired;
    for (const auto& e : _transactions)
    {
        // An entry begun at 1000 with a timeout of 500 is due at 1500, not yet at 1499.
        if (e.second._expiresAt <= nowMs)
        {
            expired.push_back(e.first);
            if (e.second._cb != nullptr)
                e.second._cb(e.first, e.second._ctx);
        }
    }
    // Erasing inside the loop above would invalidate the iterator it stands on.
    for (uint32_t id : expired)
        _transactions.erase(id);
}
