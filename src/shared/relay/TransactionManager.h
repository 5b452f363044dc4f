#pragma once

#include <cstdint>
#include <map>
#include <mutex>

// Hands out the transaction ids of requests that expect an answer and calls a callback for each id
// whose deadline passes before it is cancelled.
class TransactionManager
{
public:
    typedef void (*ON_TXN_TIMEOUT)(uint32_t txn, void* ctx);

    typedef struct _Tracker_t
    {
        uint32_t _id;
        ON_TXN_TIMEOUT _cb;
        void* _ctx;
        uint64_t _expiresAt;            // monotonic ms
    } Tracker_t;

    TransactionManager() = default;
    virtual ~TransactionManager() = default;

    TransactionManager(const TransactionManager&) = delete;
    TransactionManager& operator=(const TransactionManager&) = delete;

    // The new id (never 0 and never one still tracked), expiring timeoutMs from now.
    uint32_t beginTracking(ON_TXN_TIMEOUT cb, void* ctx, uint32_t timeoutMs);
    uint32_t beginTracking(ON_TXN_TIMEOUT cb, void* ctx, uint32_t timeoutMs, uint64_t nowMs);

    void cancelTracking(uint32_t txn);
    void cancelAllTracking();

    // Calls the callback of every id whose deadline is not later than now, then forgets them. The
    // callbacks run under the manager's lock: they must not call back into it.
    void performHousekeeping();
    void performHousekeeping(uint64_t nowMs);

private:
    std::mutex _lock;                   // guards _txn and _transactions
    uint32_t _txn = 0;                  // the last id handed out
    std::map<uint32_t, Tracker_t> _transactions;
};
