// SSDP and CISTECH announcements from the network, each with the sender address a socket reader
// attaches. The first byte picks the reader and how the sender is attached, the next four are the
// sender's IPv4 address, the rest is the datagram. The manager is not started, so SSDP devices are
// tracked without a fetch leaving the process.

#include "FuzzSupport.h"

#include "BufferPool.h"
#include "DiscoveryManager.h"
#include "GlobalVars.h"
#include "IDiscoveryListener.h"
#include "ReferencedBuffer.h"
#include "RefPtr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace
{
    uint64_t g_ssdpCistechNow = 1000;

    uint64_t ssdpCistechClock()
    {
        return g_ssdpCistechNow;
    }

    class SsdpCistechListener : public IDiscoveryListener
    {
    public:
        std::string input;

        void onAssetDiscovered(const char* id, const char* json) override { check(id, json); }
        void onAssetRediscovered(const char* id, const char* json) override { check(id, json); }
        void onAssetUndiscovered(const char* id, const char* json) override { check(id, json); }
        void onGroupDiscovered(const char*, const char*) override { fail("group"); }
        void onGroupRediscovered(const char*, const char*) override { fail("group"); }
        void onGroupUndiscovered(const char*, const char*) override { fail("group"); }
        void onForwardCorvaneQueryToActiveDiscoveryManager(const char*) override { fail("forward"); }
        void onForwardTrelliswareQueryToActiveDiscoveryManager(const char*, const char*) override { fail("forward"); }

    private:
        void fail(const char* what) { FuzzSupport::fail("an announcement raised an event it never raises", input, what); }

        void check(const char* id, const char* json)
        {
            if (strlen(id) != 32 || strspn(id, "0123456789ABCDEF") != 32)
                FuzzSupport::fail("an asset id is not an upper-case MD5", input, id);
            if (json == nullptr || json[0] != '{')
                FuzzSupport::fail("an asset carries no JSON", input, id);
        }
    };

    struct SsdpCistechHarness
    {
        SsdpCistechHarness()
        {
            g_globalVars = new GlobalVars();
            manager = RefPtr<DiscoveryManager>(new DiscoveryManager());
            manager->setClock(ssdpCistechClock);
            manager->setDiscoveryListener(&listener);
            ConfigurationObjects::DiscoveryConfiguration c;
            c.cistech.interfaceName = "lo";
            c.cistech.ageTimeoutMs = 10;
            // Small bounds, which a few inputs in a row fill.
            c.limits.maxAssets = 3;
            c.limits.maxAssetsPerSender = 2;
            c.limits.maxServices = 3;
            manager->configure(&c);
        }

        BufferPool pool;
        SsdpCistechListener listener;
        unsigned inputs = 0;
        RefPtr<DiscoveryManager> manager;
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SsdpCistechHarness h;
    if (size < 5)
        return 0;
    h.listener.input = FuzzSupport::text(data, size);
    const uint8_t mode = data[0];

    RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(h.pool.allocate(data + 5, size - 5));
    if (!rb)
        return 0;
    sockaddr_storage ss{};
    sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = (mode & 0x04) ? AF_INET6 : AF_INET;
    sin->sin_port = htons(1900);
    memcpy(&sin->sin_addr, data + 1, 4);
    if (mode & 0x02)
        sin->sin_addr.s_addr = htonl(0x7F000000u | (ntohl(sin->sin_addr.s_addr) & 0x00FFFFFFu));    // on lo's subnet
    // Bit 3 attaches too little to hold an address.
    rb->attach(reinterpret_cast<const uint8_t*>(&ss), (mode & 0x08) ? 16 : sizeof(ss));

    if (mode & 0x01)
        h.manager->processCistechPacket(rb.get());
    else
        h.manager->processSsdpPacket(rb.get());

    // The trackers are bounded; every eighth input everything read ages out.
    if (++h.inputs % 8 == 0)
    {
        g_ssdpCistechNow += 5000ull * 1000 * 1000 * 1000;    // beyond the longest max-age
        h.manager->performHousekeeping();
    }
    return 0;
}
