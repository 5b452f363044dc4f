// The discovery manager: configuration checks, sockets, ageing, stop, and SAP/SDP adverts both ways,
// with housekeeping and the clock driven by the test. Adverts are written and checked independently
// by sap_advert.py.

#include "DiscoveryTestSupport.h"

#include "Eventually.h"
#include "IDatagramSocketConnection.h"
#include "RefPtr.h"
#include "TaskExecutor.h"

#include <algorithm>
#include <functional>
#include <set>

using namespace DiscoveryTest;
using ConfigurationObjects::DiscoveryConfiguration;

namespace
{
    // The shared-advert case compares the complete node line with this text, so the braces have to
    // reach the wire unchanged.
    const char* const NODE_ID = "{11111111-2222-4333-8444-555555555555}";

    // Drives one manager on the test's own thread. Packets go in through inject(), time moves when
    // a case assigns fakeNow(), and what comes out is read back from the recording listener, the
    // recording allocator and the log. Nothing is sent or expired until a case calls
    // performHousekeeping(), so a case can stand exactly on a deadline or one millisecond before
    // it. The two cases that open a real SAP socket use real time.
    class DiscoveryManagerTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Cases move this clock and it outlives the fixture, so it is set again for each test.
            // Starting far above 0 keeps a real announcement time distinct from the 0 that
            // nextSapAnnouncement() gives for a group with nothing planned.
            fakeNow() = 1000000;
            manager = RefPtr<DiscoveryManager>(new DiscoveryManager());
            manager->setClock(fakeClock);
            manager->setDiscoveryListener(&listener);
            manager->setPooledPacketAllocator(&allocator);
            manager->setAdvertisedNodeId(NODE_ID);
            manager->setAdvertisedTool("Sonvek Test 1.0");
        }

        void TearDown() override
        {
            // Many cases never start the manager and some have already stopped it, so stop() has
            // to bear both. The manager is let go before its executor ends, because the socket
            // case gives it this queue.
            manager->stop();
            manager.reset();
            te.stop();
        }

        // SAP enabled and advertising, nothing else.
        static DiscoveryConfiguration sapConfig(int intervalMs = 10000, bool alwaysAdvertise = false)
        {
            DiscoveryConfiguration c;
            c.sap.enabled = true;
            c.sap.interfaceName = "lo";
            // The shared-advert case expects this address as the origin in the packet: 239 is 0xEF
            // in byte 4 and the final 1 is 0x01 in byte 7. Change both together.
            c.sap.address.address = "239.255.77.1";
            c.sap.address.port = 9875;
            c.sap.ageTimeoutMs = 30000;
            c.sap.advertising.enabled = true;
            // The first announcement falls in the second half of the interval. With 10000 that is
            // 5000 to 9999 ms after the group is added, so moving the clock by one whole interval
            // makes a new group due.
            c.sap.advertising.intervalMs = intervalMs;
            c.sap.advertising.alwaysAdvertise = alwaysAdvertise;
            // The Python script has to use the same salt, or the digests it writes and checks
            // would not match the manager's.
            c.sap.digestSalt = SALT;
            // The fake clock stands still from one table row to the next, so a minimum gap between
            // warnings would swallow those of the later rows.
            c.limits.warningIntervalMs = 0;     // each case's refusal is said
            return c;
        }

        // The result speaks for the packet header only. An advert whose digest fails still gives
        // true and shows its refusal in the log and in the missing listener event.
        bool inject(const std::vector<uint8_t>& bytes)
        {
            RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(pool.allocate(bytes.data(), bytes.size()));
            return manager->processSapPacket(rb.get());
        }

        std::vector<std::string> warnings() { return log.texts(ILogger::warning); }

        // Callers pass fragments of a message, such as "'reserved' field", so a changed wording
        // elsewhere in the line does not break them.
        bool logged(ILogger::Level level, const std::string& text) { return log.contains(level, text); }

        // Members are destroyed in reverse order. The manager, declared last, goes first, while
        // the listener, allocator, pool and executor it was given still exist, and these globals
        // go last.
        GlobalsForTest globals;
        CapturingLogger log;
        RecordingListener listener;
        RecordingAllocator allocator;
        BufferPool pool;
        TaskExecutor te;                // started by the cases that give the manager a queue
        RefPtr<DiscoveryManager> manager;
    };

    // The SDP lines of an advert (the payload after the 36 bytes of header and payload type).
    std::vector<std::string> sdpLines(const std::vector<uint8_t>& packet)
    {
        std::vector<std::string> lines;
        // The packet must hold at least 36 bytes, otherwise the first iterator would lie beyond
        // the end.
        std::string text(packet.begin() + 36, packet.end());
        size_t pos = 0;
        while (pos < text.size())
        {
            size_t end = text.find("\r\n", pos);
            // Text without a closing line break is dropped, so a count of lines also proves that
            // they were terminated. For "a\r\nb" the result is just "a".
            if (end == std::string::npos)
                break;
            lines.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
        return lines;
    }
}

// Each row changes one default configuration and names the single error it must cause. The rows
// share a manager that is never started, so a refused configuration must not spoil the next one.
TEST_F(DiscoveryManagerTest, ConfigureNamesTheFirstFailedCheckAndKeepsTheCopy)
{
    struct Case
    {
        const char* name;
        std::function<void(DiscoveryConfiguration&)> change;
        const char* error;      // null: accepted
    };
    // The rows also fix the order of the checks. With both ssdp and sap lacking an interface, the
    // ssdp error is the one reported. Trellisware needs a certificate but is accepted without a
    // key, unlike corvane.
    const Case cases[] = {
        {"all disabled", [](DiscoveryConfiguration&) {}, nullptr},
        {"corvane without certificate",
         [](DiscoveryConfiguration& c) { c.corvane.enabled = true; c.corvane.security.key = "k"; },
         "no X.509 certificate provided for corvane"},
        {"corvane without key",
         [](DiscoveryConfiguration& c) { c.corvane.enabled = true; c.corvane.security.certificate = "c"; },
         "no X.509 private key provided for corvane"},
        {"ssdp without interface", [](DiscoveryConfiguration& c) { c.ssdp.enabled = true; },
         "no interfaceName provided for ssdp"},
        {"sap without interface", [](DiscoveryConfiguration& c) { c.sap.enabled = true; },
         "no interfaceName provided for sap"},
        {"cistech without interface", [](DiscoveryConfiguration& c) { c.cistech.enabled = true; },
         "no interfaceName provided for cistech"},
        {"trellisware without certificate", [](DiscoveryConfiguration& c) { c.trellisware.enabled = true; },
         "no X.509 certificate provided for trellisware"},
        {"trellisware key not checked",
         [](DiscoveryConfiguration& c) { c.trellisware.enabled = true; c.trellisware.security.certificate = "c"; },
         nullptr},
        {"ssdp checked before sap",
         [](DiscoveryConfiguration& c) { c.ssdp.enabled = true; c.sap.enabled = true; },
         "no interfaceName provided for ssdp"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.clear();
        // A fresh object per row keeps a mechanism enabled by an earlier row from failing its
        // check first.
        DiscoveryConfiguration cfg;
        c.change(cfg);
        EXPECT_EQ(c.error == nullptr, manager->configure(&cfg));
        if (c.error != nullptr)
        {
            // Comparing the whole list proves that checking ended at the first failure, since a
            // second error would make the list longer.
            EXPECT_EQ(std::vector<std::string>{c.error}, log.texts(ILogger::error));
        }
    }

    log.clear();
    // A null configuration is refused with a warning, whereas the failed checks in the table are
    // logged as errors.
    EXPECT_FALSE(manager->configure(nullptr));
    EXPECT_TRUE(logged(ILogger::warning, "no configuration provided"));
}

TEST_F(DiscoveryManagerTest, StartWithEverythingDisabledOpensNothingAndSaysSoFiveTimes)
{
    DiscoveryConfiguration cfg;
    ASSERT_TRUE(manager->configure(&cfg));
    ASSERT_TRUE(manager->start());
    EXPECT_EQ(0u, manager->openSocketCount());
    // The order matters, as the lists are compared element by element. It is the order in which
    // start() goes through the mechanisms, and the failing-socket case below relies on it.
    const std::vector<std::string> expected = {
        "corvane discovery has been disabled", "ssdp discovery has been disabled", "sap discovery has been disabled",
        "cistech gv1 discovery has been disabled", "trellisware discovery has been disabled"};
    EXPECT_EQ(expected, log.texts(ILogger::info));

    // Emptied so that the second start() can be seen to skip the whole sequence: had it run again,
    // the five lines would be back.
    log.clear();
    EXPECT_TRUE(manager->start()) << "a started manager answers true and opens nothing";
    EXPECT_TRUE(log.texts(ILogger::info).empty());
}

// Corvane and ssdp come before sap in the start order, so their sockets are the ones that have to
// be closed again when sap fails.
TEST_F(DiscoveryManagerTest, AFailingSapSocketClosesTheOnesAlreadyOpen)
{
    DiscoveryConfiguration cfg = sapConfig();
    cfg.corvane.enabled = true;
    cfg.corvane.interfaceName = "lo";
    cfg.corvane.security.certificate = "certificate";
    cfg.corvane.security.key = "key";
    cfg.ssdp.enabled = true;
    cfg.ssdp.interfaceName = "lo";
    cfg.ssdp.address.address = "239.255.77.2";
    cfg.ssdp.address.port = 19001;
    // configure() asks sap for an interface name and lets this text through, so the failure comes
    // from start().
    cfg.sap.address.address = "not an address";
    ASSERT_TRUE(manager->configure(&cfg));

    EXPECT_FALSE(manager->start());
    EXPECT_FALSE(manager->isStarted());
    EXPECT_EQ(0u, manager->openSocketCount());
    EXPECT_TRUE(logged(ILogger::error, "failed to start udp socket connection for sap"));
    // Cistech is disabled here, and reaching it would log that it has been disabled. The missing
    // line shows that start() ended at sap.
    EXPECT_FALSE(logged(ILogger::info, "cistech")) << "later mechanisms are not started";
}

TEST_F(DiscoveryManagerTest, ReadsAdvertsWrittenIndependently)
{
    // The id and headerOk are separate because a packet can pass the header and still give no
    // group. "no-digest" is such a row: inject() answers true, yet nothing is reported.
    struct Case
    {
        const char* advert;
        const char* id;         // reported id; null: nothing reported
        const char* warning;    // expected warning, if any
        bool headerOk;
    };
    const Case cases[] = {
        {"good", "G-GOOD", nullptr, true},
        {"six-fields", "G-SIX", nullptr, true},
        {"lower-case-id", "G-LOWER", nullptr, true},
        {"extra-tokens", "G-EXTRA", "sap group advert extended beyond understood tokens", true},
        {"lower-case-digest", nullptr, "digest does not check out", true},
        {"no-node-line", nullptr, nullptr, true},
        {"deletion", nullptr, "invalid or unsupported 'messageType' field", false},
        {"wrong-mime", nullptr, "invalid or unsupported payload mime type", false},
        {"wrong-salt", nullptr, "digest does not check out", true},
        {"no-digest", nullptr, "digest does not check out", true},
        {"zero-hash", nullptr, "invalid or unsupported 'hash' field", false},
    };
    DiscoveryConfiguration cfg = sapConfig();
    ASSERT_TRUE(manager->configure(&cfg));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.advert);
        log.clear();
        // This forgets the recorded events but not the groups the manager has learned. The
        // accepted rows therefore use different ids, or a later one would arrive as
        // groupRediscovered.
        listener.clear();
        const std::vector<uint8_t> bytes = pythonAdvert(c.advert);
        // Stops the test if the script gave no usable output, which the rows expecting a refusal
        // could otherwise take for success.
        ASSERT_GT(bytes.size(), 36u);
        EXPECT_EQ(c.headerOk, inject(bytes));
        std::vector<Event> events = listener.events();
        if (c.id == nullptr)
        {
            EXPECT_TRUE(events.empty());
        }
        else
        {
            ASSERT_EQ(1u, events.size());
            EXPECT_EQ("groupDiscovered", events[0].kind);
            EXPECT_EQ(c.id, events[0].id);
        }
        // A row without a warning demands silence, not just the absence of one text. The advert
        // without a node line is dropped this way, with neither an event nor a warning.
        if (c.warning != nullptr)
            EXPECT_TRUE(logged(ILogger::warning, c.warning));
        else
            EXPECT_TRUE(warnings().empty());
    }

    // A four-token line takes its transmit side from the receive side; a type with a comma reads
    // as its number.
    listener.clear();
    ASSERT_TRUE(inject(pythonAdvert("lower-case-id")));
    // The table has already introduced this id, so the same advert now counts as a rediscovery.
    ASSERT_EQ(1u, listener.count("groupRediscovered", "G-LOWER"));
    // The text is compared whole, so the order of keys and the lack of spaces count as well as the
    // values.
    EXPECT_EQ(R"({"id":"G-LOWER","rx":{"address":"239.1.2.5","port":5004},"tx":{"address":"239.1.2.5","port":5004},"type":3})",
              listener.events()[0].json);
    ASSERT_TRUE(inject(pythonAdvert("six-fields")));
    // Index 1, because the list was emptied before the two adverts above and the other one took
    // index 0.
    EXPECT_EQ(R"({"id":"G-SIX","rx":{"address":"239.1.2.3","port":5000},"tx":{"address":"239.1.2.4","port":5002},"type":3})",
              listener.events()[1].json);
}

// Every row damages a copy of one good advert in a single place, so the warning can be put down to
// that change alone.
TEST_F(DiscoveryManagerTest, HeaderChecksRejectShortAndMalformedPackets)
{
    const std::vector<uint8_t> good = pythonAdvert("good");
    struct Case
    {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        const char* warning;
    };
    // The first byte holds the version in its top three bits and flags below, and 0x20 is version
    // 1 with no flag set. The flag rows add one bit to it, for example 0x20 + 0x10 = 0x30 for an
    // IPv6 origin. Seven bytes is one short of the header with its IPv4 origin, and 36 leaves the
    // header and type without any SDP.
    const Case cases[] = {
        {"7 bytes", [](std::vector<uint8_t>& b) { b.resize(7); }, "inbound sap packet is too small"},
        {"version 0", [](std::vector<uint8_t>& b) { b[0] = 0x00; }, "unsupported version"},
        {"IPv6 origin", [](std::vector<uint8_t>& b) { b[0] = 0x30; }, "unsupported address type"},
        {"reserved bit", [](std::vector<uint8_t>& b) { b[0] = 0x28; }, "'reserved' field"},
        {"encrypted", [](std::vector<uint8_t>& b) { b[0] = 0x22; }, "'encrypted' field"},
        {"compressed", [](std::vector<uint8_t>& b) { b[0] = 0x21; }, "'compressed' field"},
        {"authentication", [](std::vector<uint8_t>& b) { b[1] = 1; }, "'auth_len' field"},
        {"nothing after the type", [](std::vector<uint8_t>& b) { b.resize(36); }, "failed size check #1"},
    };
    DiscoveryConfiguration cfg = sapConfig();
    ASSERT_TRUE(manager->configure(&cfg));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.clear();
        std::vector<uint8_t> b = good;
        c.change(b);
        EXPECT_FALSE(inject(b));
        EXPECT_TRUE(logged(ILogger::warning, c.warning));
    }
    // Checked once after the loop, since no row may report a group.
    EXPECT_TRUE(listener.events().empty());
}

TEST_F(DiscoveryManagerTest, GroupsAgeOutAtTheirStaleTimeAndStopReportsEachOnce)
{
    DiscoveryConfiguration cfg = sapConfig();
    // With this timeout G-GOOD, heard at t0, goes stale at t0 + 500, and G-SIX, heard at t0 + 200,
    // at t0 + 700. One clock step can then expire the first and keep the second.
    cfg.sap.ageTimeoutMs = 500;
    ASSERT_TRUE(manager->configure(&cfg));
    const uint64_t t0 = fakeNow();
    ASSERT_TRUE(inject(pythonAdvert("good")));
    fakeNow() = t0 + 200;
    ASSERT_TRUE(inject(pythonAdvert("six-fields")));

    fakeNow() = t0 + 499;
    manager->performHousekeeping();
    EXPECT_EQ(0u, listener.count("groupUndiscovered", "G-GOOD"));

    fakeNow() = t0 + 500;
    manager->performHousekeeping();
    EXPECT_EQ(1u, listener.count("groupUndiscovered", "G-GOOD")) << "a stale time equal to now expires";
    // The logged difference is the time past the stale moment: t0 + 500 less t0 + 500 gives 0.
    EXPECT_TRUE(logged(ILogger::warning, "group 'G-GOOD' has disappeared (diff=0)"));
    EXPECT_EQ(0u, listener.count("groupUndiscovered", "G-SIX"));

    manager->advertiseGroup("G-MINE", 1, "239.1.9.9", 6000, "239.1.9.9", 6000);
    ASSERT_TRUE(manager->isAdvertising("G-MINE"));
    // G-SIX is still alive at t0 + 500, so the first stop() has to report it. The second finds an
    // empty list, and G-GOOD, already expired, is not reported again.
    manager->stop();
    manager->stop();
    EXPECT_EQ(1u, listener.count("groupUndiscovered", "G-GOOD"));
    EXPECT_EQ(1u, listener.count("groupUndiscovered", "G-SIX"));
    EXPECT_EQ(0u, listener.count("groupUndiscovered", "G-MINE")) << "advertised groups go silently";
    EXPECT_FALSE(manager->isAdvertising("G-MINE"));
}

TEST_F(DiscoveryManagerTest, GroupsDueTogetherShareOneAdvertThatAnIndependentCheckerAccepts)
{
    DiscoveryConfiguration cfg = sapConfig(10000);
    ASSERT_TRUE(manager->configure(&cfg));
    const uint64_t t0 = fakeNow();
    // Differing receive and transmit sides give the long line with six fields and a comma after
    // the type. G-A below has equal sides and gets the short form of four.
    manager->advertiseGroup("G-B", 2, "239.1.1.2", 5002, "239.1.1.3", 5002);   // transmit side differs
    manager->advertiseGroup("G-A", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    manager->advertiseGroup("G-A", 7, "239.9.9.9", 9, "239.9.9.9", 9);          // already there: kept as is
    for (const char* id : {"G-A", "G-B"})
    {
        // Half of the 10000 ms interval is the earliest time and one millisecond less than the
        // whole is the latest.
        const uint64_t next = manager->nextSapAnnouncement(id);
        EXPECT_GE(next, t0 + 5000) << id;
        EXPECT_LE(next, t0 + 9999) << id;
    }

    manager->performHousekeeping();
    EXPECT_TRUE(allocator.sent().empty()) << "nothing is due yet";

    fakeNow() = t0 + 10000;
    manager->performHousekeeping();
    std::vector<std::vector<uint8_t>> sent = allocator.sent();
    // Both groups fell due in the same housekeeping pass, so they share one packet. It has six
    // lines: two groups, then time, node, tool and digest.
    ASSERT_EQ(1u, sent.size());
    const std::vector<std::string> lines = sdpLines(sent[0]);
    ASSERT_EQ(6u, lines.size());
    // G-A stands first although it was added second, and it keeps type 1 and its first address, so
    // the repeated advertiseGroup() changed nothing.
    EXPECT_EQ("a=sonvekgroup:G-A 1 239.1.1.1 5000", lines[0]);
    EXPECT_EQ("a=sonvekgroup:G-B 2, 239.1.1.2 5002 239.1.1.3 5002", lines[1]);
    EXPECT_EQ("t=0 0", lines[2]);
    EXPECT_EQ(std::string("a=sonveknode:") + NODE_ID, lines[3]);
    EXPECT_EQ("a=tool:Sonvek Test 1.0", lines[4]);
    // The digest's value is left to the Python checker on the next line, so that the manager's own
    // calculation does not confirm itself.
    EXPECT_EQ(0u, lines[5].find("a=sonvekdigest:"));
    EXPECT_EQ(0u, pythonCheck(sent[0]).find("ok\n")) << pythonCheck(sent[0]);
    EXPECT_EQ(0xEF, sent[0][4]) << "the origin is the configured SAP address";
    EXPECT_EQ(0x01, sent[0][7]);

    // Our own advert read back is a valid advert like any other.
    EXPECT_TRUE(inject(sent[0]));
    EXPECT_EQ(1u, listener.count("groupDiscovered", "G-A"));
    EXPECT_EQ(1u, listener.count("groupDiscovered", "G-B"));

    // A group taken off is not sent again; a refused packet drops the advert with an error.
    manager->unadvertiseGroup("G-B");
    allocator.clear();
    // The group that falls due in this pass loses its advert but stays advertised, with a new time
    // planned, which the pass at t0 + 60000 shows.
    allocator.refuse = true;
    fakeNow() = t0 + 30000;
    manager->performHousekeeping();
    EXPECT_TRUE(logged(ILogger::error, "could not allocate a packet for sap/sdp advert"));
    allocator.refuse = false;
    fakeNow() = t0 + 60000;
    manager->performHousekeeping();
    sent = allocator.sent();
    // One packet, so the advert lost to the refusal is not made up for later.
    ASSERT_EQ(1u, sent.size());
    // One line fewer than before, because G-B no longer has one.
    EXPECT_EQ(5u, sdpLines(sent[0]).size());
}

TEST_F(DiscoveryManagerTest, AnIntervalOfOneMillisecondAdvertisesEveryMillisecond)
{
    DiscoveryConfiguration cfg = sapConfig(1);
    ASSERT_TRUE(manager->configure(&cfg));
    const uint64_t t0 = fakeNow();
    manager->advertiseGroup("G-FAST", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    // Half of 1 is 0 in whole milliseconds, so the usual range would allow no delay at all. The
    // expected plan is still one millisecond ahead.
    EXPECT_EQ(t0 + 1, manager->nextSapAnnouncement("G-FAST"));
    for (uint64_t t = 1; t <= 3; ++t)
    {
        fakeNow() = t0 + t;
        manager->performHousekeeping();
    }
    // A plan more than one millisecond ahead would miss a step and leave fewer than three packets.
    EXPECT_EQ(3u, allocator.sent().size());
}

TEST_F(DiscoveryManagerTest, AdvertsTooLongForOneDatagramAreSplitIntoCompleteAdverts)
{
    DiscoveryConfiguration cfg = sapConfig(1000);
    ASSERT_TRUE(manager->configure(&cfg));
    const uint64_t t0 = fakeNow();
    std::set<std::string> ids;
    for (int i = 0; i < 60; ++i)
    {
        char id[80];
        // The buffer cuts the id to 79 characters, "G-00-" and 74 of the X. The number stands in
        // front, so the 60 ids stay different after the cut.
        snprintf(id, sizeof(id), "G-%02d-%s", i, std::string(80, 'X').c_str());
        ids.insert(id);
        manager->advertiseGroup(id, 1, "239.100.100.100", 50000, "239.100.100.101", 50001);
    }
    fakeNow() = t0 + 1000;
    manager->performHousekeeping();

    const std::vector<std::vector<uint8_t>> sent = allocator.sent();
    ASSERT_GE(sent.size(), 2u);
    std::set<std::string> seen;
    for (const auto& packet : sent)
    {
        // Splitting has to respect the datagram limit with the header and the closing lines
        // included, as the size of the whole packet is measured.
        EXPECT_LE(packet.size(), IDatagramSocketConnection::SONVEK_MAX_DATAGRAM_SIZE);
        EXPECT_EQ(0u, pythonCheck(packet).find("ok\n"));
        const std::vector<std::string> lines = sdpLines(packet);
        for (const std::string& l : lines)
        {
            if (l.rfind("a=sonvekgroup:", 0) == 0)
            {
                EXPECT_LE(l.size(), 127u);
                // The prefix is 14 characters long and the id ends at the first space. With 79
                // characters the id ends at 93, inside the 127 a line may have.
                seen.insert(l.substr(14, l.find(' ') - 14));
            }
        }
        // A node line in every packet, together with the digest check above, shows that each part
        // can be read without the others.
        EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("a=sonveknode:", 0) == 0; }));
    }
    EXPECT_EQ(ids.size(), seen.size()) << "every group once, none lost";
}

TEST_F(DiscoveryManagerTest, AnotherNodesAdvertOfOurGroupPostponesOursUnlessAlwaysAdvertising)
{
    for (bool always : {false, true})
    {
        SCOPED_TRACE(always ? "alwaysAdvertise" : "default");
        // Stopping drops the groups advertised in the round before. Otherwise advertiseGroup()
        // would keep the old entries together with their old times.
        manager->stop();
        log.clear();
        fakeNow() = 1000000;
        DiscoveryConfiguration cfg = sapConfig(10000, always);
        ASSERT_TRUE(manager->configure(&cfg));
        manager->advertiseGroup("G-OWN", 1, "239.1.2.14", 5022, "239.1.2.14", 5022);
        // Differs from the other id in case alone and serves as the control: its time must not
        // move in either round.
        manager->advertiseGroup("g-own", 1, "239.1.2.14", 5022, "239.1.2.14", 5022);
        const uint64_t before = manager->nextSapAnnouncement("G-OWN");
        const uint64_t lowerBefore = manager->nextSapAnnouncement("g-own");

        // The planned times, at most 1009999, are now past, but no housekeeping runs, so nothing
        // is sent. A postponed plan starts at 1025000 and cannot be mistaken for the old one.
        fakeNow() = 1000000 + 20000;
        ASSERT_TRUE(inject(pythonAdvert("own-group")));
        const uint64_t after = manager->nextSapAnnouncement("G-OWN");
        if (always)
        {
            EXPECT_EQ(before, after);
            EXPECT_FALSE(logged(ILogger::debug, "optimizing our own advertisement"));
        }
        else
        {
            EXPECT_GE(after, fakeNow() + 5000);
            EXPECT_LE(after, fakeNow() + 9999);
            EXPECT_TRUE(logged(ILogger::debug, "advertised group G-OWN is advertised by another - optimizing"));
        }
        EXPECT_EQ(lowerBefore, manager->nextSapAnnouncement("g-own")) << "ids are matched exactly";
    }
}

TEST_F(DiscoveryManagerTest, SapDisabledAtAdvertiseTimeNeverAdvertisesTheGroup)
{
    // SAP itself stays enabled here. An interval of 0 is what leaves the group without a planned
    // announcement when it is added.
    DiscoveryConfiguration cfg = sapConfig(0);
    ASSERT_TRUE(manager->configure(&cfg));
    manager->advertiseGroup("G-QUIET", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    cfg = sapConfig(1000);
    ASSERT_TRUE(manager->configure(&cfg));
    // Far beyond the new interval of 1000 ms, so a group that had picked up the later
    // configuration would be sent now.
    fakeNow() = fakeNow() + 100000;
    manager->performHousekeeping();
    EXPECT_TRUE(allocator.sent().empty());
    EXPECT_EQ(0u, manager->nextSapAnnouncement("G-QUIET"));
}

// The real road: a datagram on the SAP socket is copied, queued and read on the manager's queue.
TEST_F(DiscoveryManagerTest, AnAdvertSentToTheSapSocketIsDiscoveredOnTheQueue)
{
    te.start(TaskExecutor::DT_NORMAL);
    manager->setTaskExecutor(&te);
    // Takes the fake clock away, since a real socket and a real queue need time that passes by
    // itself.
    manager->setClock(nullptr);
    DiscoveryConfiguration cfg = sapConfig();
    cfg.sap.address.port = freeLoopbackPort();
    ASSERT_TRUE(manager->configure(&cfg));
    // start() runs on the queue that also handles the packets, and waiting for it makes the socket
    // count below meaningful.
    ASSERT_TRUE(te.submitAndWait("start", [&] { EXPECT_TRUE(manager->start()); }));
    EXPECT_EQ(1u, manager->openSocketCount());

    // The socket may still be joining its group: send until the advert arrives.
    const std::string send = "python3 '" + script() + "' send '" + SALT + "' good " + cfg.sap.address.address + " " +
                             std::to_string(cfg.sap.address.port);
    // Each attempt sends one datagram and then waits briefly for the event. Repeated datagrams do
    // no harm, because a second arrival counts as a rediscovery and the count looked for stays at
    // 1.
    EXPECT_TRUE(eventually([&] {
        if (system(send.c_str()) != 0)
            return false;
        return eventually([&] { return listener.count("groupDiscovered", "G-GOOD") == 1; }, 200);
    }));

    ASSERT_TRUE(te.submitAndWait("stop", [&] { manager->stop(); }));
    // Ending the queue before the listener is read leaves no task that could still add an event.
    // TearDown stops the executor once more.
    te.stop();
    EXPECT_EQ(1u, listener.count("groupUndiscovered", "G-GOOD"));
}

TEST_F(DiscoveryManagerTest, AnEmptyPacketNeverReachesAParser)
{
    ReferencedBuffer* rb = pool.allocate(nullptr, 0);
    ASSERT_NE(nullptr, rb);
    // True does not mean that the packet was used, as the warning below tells that it was dropped.
    // The SAP parser would have complained of a packet that is too small.
    EXPECT_TRUE(manager->onPacketReceived(DiscoveryManager::CTX_SAP, rb));
    EXPECT_TRUE(logged(ILogger::warning, "no data in inbound packet"));
}

// Whoever holds a started manager last may let it go without stopping it: the destructor stops the
// sockets, and their readers' last notices, which come while it waits for them, bring nothing back to
// be deleted a second time, whether the manager has a queue to hand them to or not.
TEST_F(DiscoveryManagerTest, TheLastReleaseOfAStartedManagerEndsItOnce)
{
    te.start(TaskExecutor::DT_NORMAL);
    // The cast gives both list entries the same pointer type, without which the loop could not
    // deduce one. The executor already runs in the round that does not use it, so the closing wait
    // works in both.
    for (TaskExecutor* queue : {static_cast<TaskExecutor*>(nullptr), &te})
    {
        SCOPED_TRACE(queue == nullptr ? "without a queue" : "with a queue");
        DiscoveryConfiguration cfg = sapConfig(1000);
        cfg.sap.address.port = freeLoopbackPort();
        // A manager of its own, apart from the fixture's, so that this reference is the last one
        // held by the test.
        RefPtr<DiscoveryManager> last(new DiscoveryManager());
        last->setTaskExecutor(queue);
        last->setDiscoveryListener(&listener);
        last->setPooledPacketAllocator(&allocator);
        last->setAdvertisedNodeId(NODE_ID);
        ASSERT_TRUE(last->configure(&cfg));
        ASSERT_TRUE(last->start());
        last->advertiseGroup("G-LAST", 1, "239.255.77.9", 5000, "239.255.77.9", 5000);
        last->performHousekeeping();
        // No stop() comes before this on purpose: the destructor has to end the open socket and
        // its reader itself.
        last.reset();
        // What the queue still holds runs, and holds no manager.
        ASSERT_TRUE(te.submitAndWait("drained", [] {}));
    }
}
