#include "AsyncAddressResolver.h"

#include "Platform.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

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
    r->addRef();
    try
    {
        r->_resolverThread = std::thread(resolverThread, r);
        r->_resolverThread.detach();
    }
    catch (...)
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
        std::lock_guard<std::recursive_mutex> g(inf->_lock);
        inf->_state = inf->_addrVec.empty() ? rsFail : rsSuccess;
    }
    inf->releaseRef();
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
    if (_refCount.fetch_sub(1) == 1)
        delete this;
}
