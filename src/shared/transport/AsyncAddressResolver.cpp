/*
 * Runs blocking name lookups on threads of their own, under one process-wide count of lookups in
 * flight. resolve takes a slot through admitLookup before it starts a thread; resolverThread then
 * gathers the addresses and sets the final state, which getResult reads under the same lock. A
 * refused or failed start ends as rsFail on that same polling path. The slot counters are static
 * because a lookup can outlast its caller's interest in the object.
 */
#include "AsyncAddressResolver.h"

#include "Log.h"
#include "LogThrottle.h"
#include "Platform.h"

#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

namespace
{
const char* const TAG = "AsyncAddressResolver";
constexpr uint64_t REFUSAL_WARNING_INTERVAL_MS = 60000;

std::atomic<unsigned> s_maxRunning{AsyncAddressResolver::DEFAULT_MAX_RUNNING};
std::atomic<unsigned> s_running{0};
std::atomic<uint64_t> s_refused{0};
std::mutex s_warningLock;
LogThrottle s_refusalWarning(REFUSAL_WARNING_INTERVAL_MS);   // guarded by s_warningLock

uint64_t monotonicMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Takes a running slot, or counts the refusal and says so at most once per interval.
bool admitLookup(const std::string& name)
{
    const unsigned limit = s_maxRunning.load();
    unsigned now = s_running.load();
    // A failed exchange reloads now, so the bound is tested again against the fresh count: at 63
    // running and a limit of 64, two racing callers get one slot between them. A limit of 0 admits
    // nothing.
    while (now < limit)
    {
        if (s_running.compare_exchange_weak(now, now + 1))
            return true;
    }
    const uint64_t refused = s_refused.fetch_add(1) + 1;
    std::lock_guard<std::mutex> g(s_warningLock);
    uint64_t heldBack = 0;
    if (s_refusalWarning.admit(monotonicMs(), heldBack))
        LOG_W(TAG, "lookup of '%s' refused: %u lookups still running, the bound (%llu refused in all)",
              name.c_str(), limit, static_cast<unsigned long long>(refused));
    return false;
}
}

AsyncAddressResolver::AsyncAddressResolver(const char* nm, std::vector<int>* familyOrder)
    : _nm(nm != nullptr ? nm : "")
{
    if (familyOrder != nullptr)
        _familyOrder = *familyOrder;
}

AsyncAddressResolver::~AsyncAddressResolver() = default;

AsyncAddressResolver* AsyncAddressResolver::resolve(const char* nm, std::vector<int>* familyOrder)
{
    AsyncAddressResolver* r = new AsyncAddressResolver(nm, familyOrder);
    // The initial count of 1 is the caller's. The thread's reference is taken before the thread
    // exists, so neither side can delete the object under the other.
    r->addRef();
    bool started = false;
    if (admitLookup(r->_nm))
    {
        try
        {
            r->_resolverThread = std::thread([r] {
                resolverThread(r);
                // Uses only the static counter: resolverThread has dropped its reference by now,
                // and r may already be deleted.
                s_running.fetch_sub(1);
            });
            r->_resolverThread.detach();
            started = true;
        }
        catch (...)
        {
            s_running.fetch_sub(1);
        }
    }
    if (!started)
    {
        // No thread: settle the outcome here so the caller's polling ends at once.
        {
            std::lock_guard<std::recursive_mutex> g(r->_lock);
            r->_state = rsFail;
        }
        r->releaseRef();
    }
    return r;
}

void AsyncAddressResolver::resolverThread(AsyncAddressResolver* inf)
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("addrResolver");

    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;

    addrinfo* results = nullptr;
    if (getaddrinfo(inf->_nm.c_str(), nullptr, &hints, &results) == 0)
    {
        // The outer loop makes the caller's preference decide the order: for {AF_INET6, AF_INET},
        // results v4-a, v6-b, v4-c are stored as b, a, c. An empty family list stores nothing and
        // ends as rsFail.
        for (int family : inf->_familyOrder)
        {
            for (addrinfo* ai = results; ai != nullptr; ai = ai->ai_next)
            {
                if (ai->ai_family != family || ai->ai_addr == nullptr)
                    continue;
                size_t len = (family == AF_INET6) ? sizeof(sockaddr_in6)
                           : (family == AF_INET) ? sizeof(sockaddr_in) : 0;
                if (len == 0 || ai->ai_addrlen < len)
                    continue;
                sockaddr_storage ss;
                memset(&ss, 0, sizeof(ss));
                memcpy(&ss, ai->ai_addr, len);
                std::lock_guard<std::recursive_mutex> g(inf->_lock);
                inf->_addrVec.push_back(ss);
            }
        }
        freeaddrinfo(results);
    }

    {
        // The state changes after the last address is stored, so a poller that sees rsSuccess gets
        // the full list. The lock's scope closes before releaseRef, which may destroy the mutex.
        std::lock_guard<std::recursive_mutex> g(inf->_lock);
        inf->_state = inf->_addrVec.empty() ? rsFail : rsSuccess;
    }
    inf->releaseRef();
}

// Applies to later admissions only: lowering it to 5 with 10 running stops no lookup, but refuses
// new ones until fewer than 5 remain.
void AsyncAddressResolver::setMaxRunning(unsigned limit)
{
    s_maxRunning.store(limit);
}

unsigned AsyncAddressResolver::maxRunning()
{
    return s_maxRunning.load();
}

unsigned AsyncAddressResolver::running()
{
    return s_running.load();
}

uint64_t AsyncAddressResolver::refusedCount()
{
    return s_refused.load();
}

AsyncAddressResolver::State_t AsyncAddressResolver::getResult(std::vector<sockaddr_storage>* resolvedAddrVec)
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (_state == rsSuccess && resolvedAddrVec != nullptr)
        *resolvedAddrVec = _addrVec;
    return _state;
}

void AsyncAddressResolver::release()
{
    releaseRef();
}

void AsyncAddressResolver::addRef()
{
    _refCount.fetch_add(1);
}

void AsyncAddressResolver::releaseRef()
{
    // fetch_sub returns the count before the decrement, so 1 marks the last holder.
    if (_refCount.fetch_sub(1) == 1)
        delete this;
}
