// Group adverts from the network: SAP header checks, the SDP line split, group tokens and the digest.
// Each input is read once as a whole packet, and once as group lines signed by a writer with the
// reader's salt, so that the token reader is reached past the digest check. Whatever the writer
// sends, every receiver must take past the header: its hash is never the refused 0.

#include "FuzzSupport.h"

#include "BufferPool.h"
#include "DiscoveryManager.h"
#include "GlobalVars.h"
#include "IDiscoveryListener.h"
#include "ReferencedBuffer.h"
#include "RefPtr.h"

#include <cctype>
#include <string>
#include <vector>

namespace
{
    uint64_t g_now = 1000;

    uint64_t fuzzClock()
    {
        return g_now;
    }

    class CheckingListener : public IDiscoveryListener
    {
    public:
        std::string input;

        void onAssetDiscovered(const char*, const char*) override { fail("asset"); }
        void onAssetRediscovered(const char*, const char*) override { fail("asset"); }
        void onAssetUndiscovered(const char*, const char*) override { fail("asset"); }
        void onGroupDiscovered(const char* id, const char* json) override { check(id, json); }
        void onGroupRediscovered(const char* id, const char* json) override { check(id, json); }
        void onGroupUndiscovered(const char* id, const char* json) override { check(id, json); }
        void onForwardCorvaneQueryToActiveDiscoveryManager(const char*) override { fail("forward"); }
        void onForwardTrelliswareQueryToActiveDiscoveryManager(const char*, const char*) override { fail("forward"); }

    private:
        void fail(const char* what) { FuzzSupport::fail("an advert raised an event it never raises", input, what); }

        void check(const char* id, const char* json)
        {
            for (const char* p = id; *p != '\0'; ++p)
            {
                if (std::islower(static_cast<unsigned char>(*p)) != 0)
                    FuzzSupport::fail("a discovered group id is not upper-case", input, id);
            }
            if (json == nullptr || json[0] != '{')
                FuzzSupport::fail("a discovered group carries no JSON", input, id);
        }
    };

    struct Harness
    {
        Harness()
        {
            g_globalVars = new GlobalVars();
            manager = RefPtr<DiscoveryManager>(new DiscoveryManager());
            manager->setClock(fuzzClock);
            manager->setDiscoveryListener(&listener);
            manager->setAdvertisedNodeId("{F0F0F0F0-0000-4000-8000-000000000001}");
            manager->setAdvertisedTool("fuzz");
            ConfigurationObjects::DiscoveryConfiguration c;
            c.sap.enabled = true;
            c.sap.interfaceName = "lo";
            c.sap.address.address = "224.2.127.254";
            c.sap.address.port = 9875;
            c.sap.ageTimeoutMs = 10;
            c.sap.advertising.enabled = true;
            c.sap.advertising.intervalMs = 1;
            // Small bounds, so that an advert of a few groups already meets them.
            c.limits.maxGroups = 6;
            c.limits.maxGroupsPerSender = 4;
            c.limits.warningIntervalMs = 0;
            manager->configure(&c);
            manager->advertiseGroup("G1", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
        }

        // False when the header was refused.
        bool read(const uint8_t* data, size_t size)
        {
            RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(pool.allocate(data, size));
            return !rb || manager->processSapPacket(rb.get());
        }

        BufferPool pool;
        CheckingListener listener;
        RefPtr<DiscoveryManager> manager;
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness h;
    h.listener.input = FuzzSupport::text(data, size);
    h.read(data, size);

    std::vector<std::string> lines;
    const std::string prefix = "a=sonvekgroup:";
    std::string line = prefix;
    for (char ch : h.listener.input)
    {
        if (ch == '\n')
        {
            lines.push_back(line);
            line = prefix;
        }
        else
        {
            line += ch;
        }
    }
    lines.push_back(line);
    const std::vector<uint8_t> signedAdvert = h.manager->buildSapPacket(lines);
    if (!h.read(signedAdvert.data(), signedAdvert.size()))
        FuzzSupport::fail("the writer's own advert was refused by its header", h.listener.input, "");

    // Everything read ages out, so the trackers do not grow across inputs.
    g_now += 100;
    h.manager->performHousekeeping();
    return 0;
}
