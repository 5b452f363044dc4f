// The SSDP and CISTECH readers of the discovery manager, fed datagrams with their sender attached and
// aged by housekeeping on the test's clock. CISTECH packets and their asset ids come from
// cistech_packet.py, written from the packet layout alone.

#include "DiscoveryTestSupport.h"

#include "Eventually.h"
#include "RefPtr.h"

#include <nlohmann/json.hpp>

using namespace DiscoveryTest;
using ConfigurationObjects::DiscoveryConfiguration;

namespace
{
    const char* const READERS_DEVICE = "dev-1";

    // Builds an announcement with a fixed device id. An empty cv leaves the version header out
    // altogether, and extra must bring its own line break, as it is placed directly before the
    // empty line that ends the headers.
    std::string readersNotify(const std::string& location, const std::string& cv, const std::string& extra = "",
                              const std::string& firstLine = "NOTIFY * HTTP/1.1")
    {
        std::string m = firstLine + "\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:alive\r\n";
        m += "X-CORVANE-ID: " + std::string(READERS_DEVICE) + "\r\n";
        if (!cv.empty())
            m += "X-CORVANE-CV: " + cv + "\r\n";
        m += "LOCATION: " + location + "\r\n" + extra + "\r\n";
        return m;
    }

    // The script's answers to its items (see cistech_packet.py), from one start.
    std::vector<std::string> readersPython(const std::vector<std::string>& items)
    {
        // One run of the script answers a whole list, one line per item in the same order, so
        // callers pick results by index. The single quotes keep the space in "Fire Ops" together,
        // and an item must not contain a quote itself.
        std::string cmd = "python3 '" + std::string(SV_TEST_SOURCE_DIR) + "/cistech_packet.py' each";
        for (const std::string& i : items)
            cmd += " '" + i + "'";
        std::vector<std::string> lines;
        std::string line;
        for (char ch : commandOutput(cmd))
        {
            // A line is kept when its line break arrives, so unfinished output is left out and the
            // callers' size checks notice it.
            if (ch == '\n')
                lines.push_back(line), line.clear();
            else
                line += ch;
        }
        return lines;
    }

    std::string readersBytes(const std::string& hex)
    {
        // Two hex digits make one byte, and the string must have its full size before it is
        // written through the pointer. Its length is stored apart, so zero bytes in a packet do
        // not cut it short.
        std::string bytes(hex.size() / 2, '\0');
        Utils::hexStringToBytes(hex.c_str(), reinterpret_cast<uint8_t*>(&bytes[0]));
        return bytes;
    }

    // Feeds the readers directly, without sockets, using buffers that carry a sender address. The
    // manager is started with every mechanism off, which is enough for an announcement to trigger
    // an interrogation.
    class DiscoveryReadersTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fakeNow() = 1000000;
            manager = RefPtr<DiscoveryManager>(new DiscoveryManager());
            manager->setClock(fakeClock);
            manager->setDiscoveryListener(&listener);
            DiscoveryConfiguration cfg;
            // Needed although cistech is not enabled: the reader compares a sender with the subnet
            // of this interface, and a case below expects "lo" in the refusal.
            cfg.cistech.interfaceName = "lo";
            // The channel case computes its expiry times from these 3000 ms.
            cfg.cistech.ageTimeoutMs = 3000;
            cfg.limits.warningIntervalMs = 0;     // each case's refusal is said
            ASSERT_TRUE(manager->configure(&cfg));
            ASSERT_TRUE(manager->start());      // nothing enabled: no socket, but started
        }

        void TearDown() override
        {
            manager->stop();
            manager.reset();
        }

        // The default sender is the host named in most LOCATION lines, as an announcement from
        // elsewhere is refused. The result is expected to be true for refused announcements too,
        // so cases look at the tracked device and the log.
        void ssdp(const std::string& text, const char* sender = "127.0.0.9")
        {
            RefPtr<ReferencedBuffer> rb = datagramFrom(pool, text, sender);
            EXPECT_TRUE(manager->processSsdpPacket(rb.get()));
        }

        void cistech(const std::string& bytes, const char* sender = "127.0.0.5")
        {
            RefPtr<ReferencedBuffer> rb = datagramFrom(pool, bytes, sender);
            EXPECT_TRUE(manager->processCistechPacket(rb.get()));
        }

        // Counts interrogations by their debug line, so log.clear() also sets this count back to
        // 0.
        size_t interrogations()
        {
            size_t n = 0;
            for (const std::string& t : log.texts(ILogger::debug))
                n += (t.find("platformServiceDiscovered " + std::string(READERS_DEVICE)) != std::string::npos) ? 1 : 0;
            return n;
        }

        bool logged(ILogger::Level level, const std::string& text) { return log.contains(level, text); }

        GlobalsForTest globals;
        CapturingLogger log;
        RecordingListener listener;
        BufferPool pool;
        RefPtr<DiscoveryManager> manager;
    };
}

TEST_F(DiscoveryReadersTest, SsdpAnnouncementsAreTrackedOnlyWhenWellFormedAndFromTheirLocationHost)
{
    // An announcement is judged by two things together: the moment the device goes stale and
    // whether it was interrogated. A life of 0 stands for a device that must not be known
    // afterwards.
    struct Case
    {
        const char* name;
        std::string text;
        const char* sender;
        uint64_t lifeMs;        // 0: not tracked
        const char* warning;    // expected warning, if any
    };
    const Case cases[] = {
        {"default life", readersNotify("https://127.0.0.9:8443/cfg", "5"), "127.0.0.9", 900000, nullptr},
        {"max-age 60", readersNotify("https://127.0.0.9:8443/cfg", "5", "CACHE-CONTROL: max-age=60\r\n"),
         "127.0.0.9", 60000, nullptr},
        {"max-age 0 keeps the default", readersNotify("https://127.0.0.9/cfg", "5", "Cache-Control: max-age=0\r\n"),
         "127.0.0.9", 900000, nullptr},
        {"lower-case first line and names",
         "notify * HTTP/1.1\r\nx-corvane-id: dev-1\r\nx-corvane-cv: 7\r\nlocation: https://127.0.0.9/c\r\n\r\n",
         "127.0.0.9", 900000, nullptr},
        {"no empty line at the end", "NOTIFY * HTTP/1.1\r\nX-CORVANE-ID: dev-1\r\nX-CORVANE-CV: 7\r\nLOCATION: https://127.0.0.9/c",
         "127.0.0.9", 900000, nullptr},
        {"M-SEARCH", readersNotify("https://127.0.0.9/cfg", "5", "", "M-SEARCH * HTTP/1.1"), "127.0.0.9", 0, nullptr},
        {"no version", readersNotify("https://127.0.0.9/cfg", ""), "127.0.0.9", 0, nullptr},
        {"version 0", readersNotify("https://127.0.0.9/cfg", "0"), "127.0.0.9", 0, nullptr},
        {"negative version", readersNotify("https://127.0.0.9/cfg", "-3"), "127.0.0.9", 0, nullptr},
        {"no line break", "NOTIFY * HTTP/1.1 X-CORVANE-ID: dev-1", "127.0.0.9", 0, nullptr},
        {"location names another address", readersNotify("https://127.0.0.10:8443/cfg", "5"), "127.0.0.9", 0,
         "location host '127.0.0.10' is not its sender 127.0.0.9"},
        {"location names a host", readersNotify("https://gateway.example:8443/cfg", "5"), "127.0.0.9", 0,
         "location host 'gateway.example' is not its sender 127.0.0.9"},
        {"location is a numeric host name", readersNotify("https://2130706441/cfg", "5"), "127.0.0.9", 0,
         "location host '2130706441' is not its sender 127.0.0.9"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.clear();
        // The restart forgets the device from the row before. Without it a refused row would still
        // find a stale time, and a repeated version would refresh the device with no new
        // interrogation.
        manager->stop();
        ASSERT_TRUE(manager->start());
        ssdp(c.text, c.sender);
        const uint64_t staleAt = manager->serviceStaleAt(READERS_DEVICE);
        // The clock stands at 1000000, so max-age=60 has to give 1060000, while an unknown device
        // gives 0.
        EXPECT_EQ(c.lifeMs == 0 ? 0 : fakeNow() + c.lifeMs, staleAt);
        EXPECT_EQ(c.lifeMs == 0 ? 0u : 1u, interrogations());
        if (c.warning != nullptr)
            EXPECT_TRUE(logged(ILogger::warning, c.warning));
        else
            EXPECT_TRUE(log.texts(ILogger::warning).empty());
    }
}

// Follows one device through refresh, newer version, older version and expiry, with a life of 60
// seconds after each announcement.
TEST_F(DiscoveryReadersTest, SsdpInterrogatesANewerVersionOnlyAndExpiresAfterItsAge)
{
    const std::string loc = "https://127.0.0.9:8443/cfg";
    const std::string age = "CACHE-CONTROL: max-age=60\r\n";
    const uint64_t t0 = fakeNow();
    ssdp(readersNotify(loc, "5", age));
    fakeNow() = t0 + 30000;
    ssdp(readersNotify(loc, "5", age));
    EXPECT_EQ(1u, interrogations()) << "the same version only refreshes the device";
    // The second announcement came at t0 + 30000 and adds its 60000 ms from there, not from the
    // first.
    EXPECT_EQ(t0 + 90000, manager->serviceStaleAt(READERS_DEVICE));

    // One fetch of a device at a time: the next waits for the first to end.
    ASSERT_TRUE(eventually([&] { return manager->runningFetchCount() == 0; }));
    // The clock has not moved since the refresh, so this and the next announcement leave the stale
    // time at t0 + 90000.
    ssdp(readersNotify(loc, "6", age));
    EXPECT_EQ(2u, interrogations()) << "a newer version is fetched again";
    ssdp(readersNotify(loc, "5", age));
    EXPECT_EQ(2u, interrogations()) << "an older version only refreshes";

    // One millisecond before the stale time the device must still be there, and exactly on it the
    // device goes. SAP groups keep the same limit.
    fakeNow() = t0 + 89999;
    manager->performHousekeeping();
    EXPECT_NE(0u, manager->serviceStaleAt(READERS_DEVICE));
    fakeNow() = t0 + 90000;
    manager->performHousekeeping();
    EXPECT_EQ(0u, manager->serviceStaleAt(READERS_DEVICE));
    EXPECT_TRUE(logged(ILogger::warning, "service 'dev-1' has disappeared (diff=0)"));

    // A stopped manager keeps track of devices but starts no interrogation.
    manager->stop();
    // Drops the two interrogations counted so far, so that the last check can ask for none.
    log.clear();
    ssdp(readersNotify(loc, "5"));
    EXPECT_NE(0u, manager->serviceStaleAt(READERS_DEVICE));
    EXPECT_EQ(0u, interrogations());
}

// The script supplies both the packet and the ids expected from it, so the manager's digest is
// checked against a separate calculation.
TEST_F(DiscoveryReadersTest, CistechChannelsBecomeAssetsNamedByTheirDigestAndSender)
{
    // The "hex" item is the packet itself and the "id" items add the sender. Two senders of
    // identical bytes must therefore get two different ids.
    const std::vector<std::string> py = readersPython(
        {"hex:Fire Ops:239.1.2.3:5000", "id:Fire Ops:239.1.2.3:5000:127.0.0.5", "id:Fire Ops:239.1.2.3:5000:127.0.0.6"});
    ASSERT_EQ(3u, py.size());
    const std::string packet = readersBytes(py[0]);
    const std::string& id = py[1];
    const std::string& otherId = py[2];
    ASSERT_EQ(32u, id.size());

    const uint64_t t0 = fakeNow();
    cistech(packet, "127.0.0.5");
    fakeNow() = t0 + 1000;
    cistech(packet, "127.0.0.5");
    cistech(packet, "127.0.0.6");
    EXPECT_EQ(1u, listener.count("assetDiscovered", id));
    EXPECT_EQ(1u, listener.count("assetRediscovered", id));
    EXPECT_EQ(1u, listener.count("assetDiscovered", otherId)) << "another sender is another gateway";

    const std::vector<Event> events = listener.events();
    ASSERT_FALSE(events.empty());
    const nlohmann::json g = nlohmann::json::parse(events[0].json);
    EXPECT_EQ(id, g["id"]);
    EXPECT_EQ(1, g["type"]);
    EXPECT_EQ("Fire Ops", g["name"]);
    EXPECT_EQ("com.quilmar.sonvek.corvane.cistech", g["source"]);
    EXPECT_EQ("239.1.2.3", g["rx"]["address"]);
    EXPECT_EQ(5000, g["rx"]["port"]);
    EXPECT_EQ(5000, g["tx"]["port"]);
    // The presence port is the channel's port plus one, here 5000 + 1.
    EXPECT_EQ(5001, g["rtcpPresenceRx"]["port"]);
    EXPECT_EQ(1, g["txAudio"]["encoder"]);
    EXPECT_EQ(20, g["txAudio"]["framingMs"]);
    EXPECT_EQ(events[0].json, events[1].json) << "a rediscovery reports the stored group";

    // Each asset lives for the age timeout after its last packet.
    fakeNow() = t0 + 3000;
    // Counted from the first packet the asset would end now, at t0 + 3000. The second packet, at
    // t0 + 1000, has moved that to t0 + 4000.
    manager->performHousekeeping();
    EXPECT_EQ(0u, listener.count("assetUndiscovered", id));
    fakeNow() = t0 + 4000;
    manager->performHousekeeping();
    EXPECT_EQ(1u, listener.count("assetUndiscovered", id));
    // The other sender's only packet also came at t0 + 1000, so both assets leave in the same
    // pass.
    EXPECT_EQ(1u, listener.count("assetUndiscovered", otherId));
}

TEST_F(DiscoveryReadersTest, CistechPacketsThatCannotNameAChannelAreDropped)
{
    // 63 bytes is the longest field accepted. The rows add one more character to pass that limit,
    // and the check after the loop uses the field as it is.
    const std::string field63(63, 'n');
    const std::vector<std::string> py = readersPython(
        {"hex:Ch:239.1.2.3:5000", "hex:" + field63 + "n:239.1.2.3:5000", "hex:Ch:radio.example:5000",
         "hex:Ch:239.1.2.3:0", "hex:Ch:239.1.2.3:65535", "hex:Ch:239.1.2.3:50x0", "hex:" + field63 + ":239.1.2.3:65534",
         "id:" + field63 + ":239.1.2.3:65534:127.0.0.5"});
    ASSERT_EQ(8u, py.size());
    const std::string good = readersBytes(py[0]);
    struct Case
    {
        const char* name;
        std::string bytes;
        const char* sender;
        const char* debug;      // the reason logged
    };
    const Case cases[] = {
        {"33 bytes", good.substr(0, 33), "127.0.0.5", "does not contain cistech gv1 signature"},
        {"wrong label", std::string(good).replace(14, 1, "w"), "127.0.0.5", "does not contain cistech gv1 signature"},
        {"no fields (40 bytes)", good.substr(0, 40), "127.0.0.5", "'' is not an IPv4 address"},
        {"unterminated port", good.substr(0, good.size() - 1), "127.0.0.5", "a field is not terminated"},
        {"64-byte name", readersBytes(py[1]), "127.0.0.5",
         "a field is longer than 63 bytes"},
        {"64 bytes up to the end", good.substr(0, 46) + field63 + "n", "127.0.0.5",
         "a field is longer than 63 bytes"},
        {"host name", readersBytes(py[2]), "127.0.0.5", "is not an IPv4 address"},
        {"port 0", readersBytes(py[3]), "127.0.0.5", "'0' is not a port"},
        {"port 65535", readersBytes(py[4]), "127.0.0.5", "'65535' is not a port"},
        {"port with letters", readersBytes(py[5]), "127.0.0.5", "is not a port"},
        {"sender off the segment", good, "10.9.8.7", "sender 10.9.8.7 is outside the subnet of lo"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.clear();
        cistech(c.bytes, c.sender);
        // The reasons are logged at debug level, so a look at the warnings alone would not show
        // why a packet was dropped.
        EXPECT_TRUE(logged(ILogger::debug, c.debug));
    }
    EXPECT_TRUE(listener.events().empty());

    // The longest field that is kept, and the highest port, still name a channel.
    cistech(readersBytes(py[6]));
    // Port 65534 is the highest whose presence port, 65535, still fits.
    EXPECT_EQ(1u, listener.count("assetDiscovered", py[7]));

    // Without a sender the packet cannot be named.
    log.clear();
    // Built straight from the pool, without the sender that datagramFrom() attaches. The bytes are
    // those of the good packet, so the sender is all that is missing.
    RefPtr<ReferencedBuffer> bare =
        RefPtr<ReferencedBuffer>::adopt(pool.allocate(reinterpret_cast<const uint8_t*>(good.data()), good.size()));
    EXPECT_TRUE(manager->processCistechPacket(bare.get()));
    EXPECT_TRUE(logged(ILogger::error, "no source ip address information"));
}

// Configuration documents are handed over directly, as if fetched, and the assets they give are
// followed through each way their service can end.
TEST_F(DiscoveryReadersTest, GatewayAssetsLiveAsLongAsTheServiceThatGaveThem)
{
    const std::string data = std::string(SV_TEST_SOURCE_DIR) + "/data/";
    const std::string core = readFileText(data + "corvane/core_two_talkgroups.json");
    const std::string radio = readFileText(data + "trellisware/radio_two_channels.json");
    const std::string gateway = readFileText(data + "trellisware/gateway_two_elements.json");
    // An unread file would give an empty document, and the missing assets would then look like a
    // fault of the manager.
    ASSERT_FALSE(core.empty());
    // The document's core id, announced in another case than the document writes it.
    const std::string device = "{9a1f6c2e-3b7d-4e58-a0c4-1d2e3f405162}";
    const std::string loc = "https://127.0.0.9:8443/cfg";
    // Announcements carry the document's own core id, which ties the assets to this service. Each
    // gives a life of 60 seconds from the current clock.
    auto announce = [&](const char* cv) {
        std::string m = "NOTIFY * HTTP/1.1\r\nX-CORVANE-ID: " + device + "\r\nX-CORVANE-CV: " + cv +
                        "\r\nCACHE-CONTROL: max-age=60\r\nLOCATION: " + loc + "\r\n\r\n";
        ssdp(m);
    };

    const uint64_t t0 = fakeNow();
    announce("5");
    manager->processCorvaneConfiguration(core.c_str());
    // Reading the same document twice must not create a second set: the first pass discovers the
    // two talk groups and the second rediscovers them.
    manager->processCorvaneConfiguration(core.c_str());
    manager->processTrelliswareConfiguration(radio.c_str(), gateway.c_str());
    for (const char* id : {"{TG-ALPHA}", "{TG-BRAVO}"})
    {
        EXPECT_EQ(1u, listener.count("assetDiscovered", id)) << id;
        EXPECT_EQ(1u, listener.count("assetRediscovered", id)) << id;
    }
    size_t trelliswareAssets = 0;
    // The talk group ids begin with a brace and the Trellisware ids do not, which tells the two
    // sources apart in one list of events.
    for (const Event& e : listener.events())
        trelliswareAssets += (e.kind == "assetDiscovered" && e.id[0] != '{') ? 1 : 0;
    EXPECT_EQ(2u, trelliswareAssets);

    // What cannot be read changes nothing.
    log.clear();
    listener.clear();
    // A document cut off in the middle. In the next call the gateway part is good and the radio
    // part is not, and that alone must keep the whole pair out.
    manager->processCorvaneConfiguration("{\"talkGroups\":");
    manager->processTrelliswareConfiguration("[", gateway.c_str());
    EXPECT_TRUE(logged(ILogger::error, "failed to parse corvane configuration"));
    EXPECT_TRUE(logged(ILogger::error, "failed to parse trellisware configuration"));
    EXPECT_TRUE(listener.events().empty());

    // A newer configuration version drops the assets of the old one before it is fetched again.
    announce("6");
    // The new version removes the talk groups at once, without waiting for the 60 seconds to run
    // out.
    EXPECT_EQ(1u, listener.count("assetUndiscovered", "{TG-ALPHA}"));
    EXPECT_EQ(1u, listener.count("assetUndiscovered", "{TG-BRAVO}"));
    EXPECT_TRUE(logged(ILogger::warning, "asset '{TG-ALPHA}' has removed due to it's hosting service being removed"));
    EXPECT_EQ(2u, listener.events().size()) << "the Trellisware assets have no service";

    // Learned again, they leave when the device stops announcing itself.
    manager->processCorvaneConfiguration(core.c_str());
    listener.clear();
    // Both announcements were made at t0 with a life of 60000 ms, so the service is stale exactly
    // now and takes the relearned assets with it.
    fakeNow() = t0 + 60000;
    manager->performHousekeeping();
    EXPECT_EQ(1u, listener.count("assetUndiscovered", "{TG-ALPHA}"));
    EXPECT_EQ(1u, listener.count("assetUndiscovered", "{TG-BRAVO}"));

    // A service the host reports lost takes its assets along at once.
    manager->processCorvaneConfiguration(core.c_str());
    listener.clear();
    // The service has already expired by this time, yet the assets learned since then still go.
    // They are found by the device id they carry, not through a tracked service.
    manager->platformServiceUndiscovered(device.c_str());
    EXPECT_TRUE(logged(ILogger::error, "TODO platformServiceUndiscovered " + device));
    EXPECT_EQ(2u, listener.events().size());

    // The Trellisware assets go only with stop.
    listener.clear();
    manager->stop();
    // These two have outlasted the clock step of 60 seconds and its housekeeping, so they do not
    // age the way cistech assets do.
    EXPECT_EQ(2u, listener.events().size());
}
