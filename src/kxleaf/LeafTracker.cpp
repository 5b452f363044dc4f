/*
 * Answers which relay host is in use, holds the CA certificates for checking it, and turns host
 * names into address text. A valid secondary host takes precedence over the primary one, and the
 * host, path and protocol getters all go through that one choice, so they agree with each other.
 * Certificates are parsed from the configuration on demand and freed with the tracker. Name lookup
 * stands apart from the tracker and shares no state with it.
 */
#include "Leaf.h"

#include "AsyncAddressResolver.h"
#include "Crypto.h"
#include "CryptoCertificates.h"
#include "Log.h"
#include "UtilsNet.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <thread>

namespace
{
    constexpr const char* TAG = "Leaf";
}

Leaf::KxTracker::KxTracker()
{
    _kx.clear();
}

Leaf::KxTracker::~KxTracker()
{
    clearCaCertificates();
}

const Leaf::KxTracker::HostInfo_t& Leaf::KxTracker::hostInfoInUse() const
{
    return _secondaryHostInfo._isValid ? _secondaryHostInfo : _primaryHostInfo;
}

std::string Leaf::KxTracker::getHost() const
{
    return hostInfoInUse()._host;
}

std::string Leaf::KxTracker::getPath() const
{
    return hostInfoInUse()._path;
}

std::string Leaf::KxTracker::getAdditionalProtocols() const
{
    return hostInfoInUse()._additionalProtocols;
}

// Does nothing if peers are not verified or certificates are already loaded, so repeated calls add
// no duplicates. An entry that cannot be parsed is skipped and the rest still load.
void Leaf::KxTracker::loadCaCertificates()
{
    if (!_kx.verifyPeer || !_caCertificates.empty())
        return;

    for (const std::string& pem : _kx.caCertificates)
    {
        Crypto::X509Collection_t* coll = Crypto::certificateCollectionFromPem(pem.c_str());
        if (coll == nullptr || coll->empty())
        {
            LOG_E(TAG, "failed to load ca certificate(s) '%s'", pem.c_str());
            if (coll != nullptr)
                Crypto::freeX509Collection(coll);
            continue;
        }
        _caCertificates.insert(_caCertificates.end(), coll->begin(), coll->end());
        // The certificates now belong to _caCertificates; emptying coll first keeps them from
        // being freed with it.
        coll->clear();
        Crypto::freeX509Collection(coll);
    }
}

void Leaf::KxTracker::clearCaCertificates()
{
    Crypto::clearX509Collection(&_caCertificates);
}

// Makes hostInfoInUse fall back to the primary host.
void Leaf::KxTracker::clearSecondaryHostInfo()
{
    _secondaryHostInfo = HostInfo_t();
    _secondaryWasUsed = false;
}

// Returns the family on success and 0 on failure or time-out, when out is left unchanged. Blocks
// the calling thread while it polls.
int resolveAddress(const char* name, int family, int timeoutMs, std::string& out)
{
    // A literal address needs no lookup, and no lookup thread that a busy machine may start late.
    if ((family == AF_INET || family == AF_INET6) && Utils::ipAddressFamily(name) == family)
    {
        out = name;
        return family;
    }
    std::vector<int> order{family};
    AsyncAddressResolver* r = AsyncAddressResolver::resolve(name, &order);
    // One step per 10 ms sleep: 250 ms allows 25 sleeps, and a value below 10 still gets one poll.
    const int limit = timeoutMs / 10;
    int result = 0;
    for (int count = 0;; count++)
    {
        std::vector<sockaddr_storage> addrs;
        AsyncAddressResolver::State_t st = r->getResult(&addrs);
        if (st == AsyncAddressResolver::rsSuccess)
        {
            if (!addrs.empty())
            {
                char txt[INET6_ADDRSTRLEN] = {};
                const void* src = nullptr;
                if (family == AF_INET6 && addrs[0].ss_family == AF_INET6)
                    src = &reinterpret_cast<const sockaddr_in6*>(&addrs[0])->sin6_addr;
                else if (family == AF_INET && addrs[0].ss_family == AF_INET)
                    src = &reinterpret_cast<const sockaddr_in*>(&addrs[0])->sin_addr;
                if (src != nullptr && inet_ntop(family, src, txt, sizeof(txt)) != nullptr)
                {
                    out = txt;
                    result = family;
                }
            }
            break;
        }
        if (st == AsyncAddressResolver::rsFail || count >= limit)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r->release();
    return result;
}
