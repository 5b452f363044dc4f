// The advertiser on a real link: it runs in namespace x, joined to namespace y by a veth pair, and a
// listener written with Python's standard library asks it questions from y.
#include "BlobPacket.h"
#include "CapturingLogger.h"
#include "NetTestSupport.h"
#include "RefPtr.h"
#include "ThreadsafeObjectPool.h"
#include "host/MdnsManager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace
{
    // The pool doubles as the packet allocator handed to the advertiser by raw pointer. Each test
    // declares it ahead of the RefPtr that uses it, so it is destroyed after that reference is
    // dropped.
    class BlobAllocator : public ThreadsafeObjectPool<BlobPacket>, public IPooledPacket::IAllocator
    {
    public:
        IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override
        {
            // Only blob requests are served; a request for another packet type gets null.
            return type == IPooledPacket::blob ? static_cast<BlobPacket*>(allocatePooledObject()) : nullptr;
        }
    };

    std::string scriptPath() { return MDNS_QUERY_SCRIPT; }

    // Runs the query script inside y, waits for it to end and returns the JSON it printed. The
    // arguments are positional, so their order here has to match what the script reads. The
    // default IP TTL of 255 is the one mDNS uses on a link.
    nlohmann::json ask(const NetNamespace& y, const std::string& source, const std::string& mode,
                       const std::string& name, int type, int flags = 0, int ipTtl = 255, double timeout = 3.0,
                       int repeat = 0)
    {
        std::string out = y.exec("python3 " + scriptPath() + " " + source + " " + mode + " " + name + " " +
                                 std::to_string(type) + " " + std::to_string(flags) + " " + std::to_string(ipTtl) +
                                 " " + std::to_string(timeout) + " " + std::to_string(repeat));
        // Parsing runs with exceptions off, so output that is not JSON, such as a Python
        // traceback, comes back as a discarded value and is wrapped under "error" for the
        // assertions to dump.
        nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
        return j.is_discarded() ? nlohmann::json{{"error", out}} : j;
    }
}  // namespace

TEST(MdnsLink, AnswersOnTheLinkByUnicastAndMulticastAndNothingOffLink)
{
    NetNamespace x;
    NetNamespace y;
    if (!x.ok() || !y.ok())
        GTEST_SKIP() << "named network namespaces cannot be made here";
    VethPair link(&x, "10.79.0.1/24", &y, "10.79.0.2/24");
    ASSERT_TRUE(link.ok());
    // A second address on y's end, outside x's subnet, that x can still route back to.
    ASSERT_TRUE(y.ip("addr add 10.80.0.2/24 dev " + link.nameB()));
    ASSERT_TRUE(x.ip("route add 10.80.0.0/24 dev " + link.nameA()));

    BlobAllocator allocator;
    RefPtr<MdnsManager> mdns(new MdnsManager());
    {
        // A Linux socket stays in the network namespace it was created in. start() therefore has
        // to run inside this scope, and the test thread can leave it afterwards while the
        // advertiser keeps serving x.
        NetNamespace::Scope in(x);
        ASSERT_TRUE(in.entered());
        mdns->setPooledPacketAllocator(&allocator);
        // Only the first label is expected in the records: relay1.example.org becomes
        // relay1.local. as the target and relay1._kestrix._tcp.local. as the instance.
        mdns->setHostName("relay1.example.org");
        mdns->setServiceName("_kestrix._tcp.local.");
        mdns->setServiceInterfaceName(link.nameA().c_str());
        mdns->setServicePort(7443);
        // The value differs from the 10 expected in unicast answers, so the TTL checks tell the
        // two answer paths apart.
        mdns->setServiceTtl(4);
        mdns->addTxtRecord("ver", "1.2.3");
        mdns->addTxtRecord("cfsha1", "AA:BB");
        // The same key is added twice on purpose: both entries must appear in the TXT record, in
        // the order they were added.
        mdns->addTxtRecord("cfsha1", "CC:DD");
        mdns->addTxtRecord("domain", "alpha");
        ASSERT_TRUE(mdns->start());
    }
    ASSERT_TRUE(eventually([&] { return x.exec("ss -ulnH").find(":5353") != std::string::npos; }));

    // Off the subnet, with an IP TTL below 255: no answer, or the relay would reflect to anyone.
    nlohmann::json off = ask(y, "10.80.0.2", "unicast", "_kestrix._tcp.local.", 12, 0, 64, 1.0);
    EXPECT_EQ(off.value("timeout", false), true) << off.dump();

    nlohmann::json u = ask(y, "10.79.0.2", "unicast", "_kestrix._tcp.local.", 12);
    ASSERT_FALSE(u.contains("timeout")) << u.dump();
    EXPECT_EQ(u["from"], "10.79.0.1");
    // 0x8400 is the response bit 0x8000 plus the authoritative bit 0x0400.
    EXPECT_EQ(u["flags"], 0x8400);
    // A plain unicast resolver matches a reply by its id and question, so both are repeated here.
    // The multicast reply below carries id 0 and no question.
    EXPECT_EQ(u["id"], 0x4242);
    ASSERT_EQ(u["questions"].size(), 1u);
    EXPECT_EQ(u["questions"][0]["name"], "_kestrix._tcp.local.");
    ASSERT_EQ(u["records"].size(), 4u) << u.dump();
    // The records are checked by position: PTR (type 12), SRV, A, then TXT.
    EXPECT_EQ(u["records"][0]["type"], 12);
    // Class 1 is IN without the mDNS cache-flush bit; with that bit set it would read 0x8001.
    EXPECT_EQ(u["records"][0]["class"], 1);
    EXPECT_EQ(u["records"][0]["ttl"], 10);
    EXPECT_EQ(u["records"][0]["target"], "relay1._kestrix._tcp.local.");
    EXPECT_EQ(u["records"][1]["port"], 7443);
    EXPECT_EQ(u["records"][1]["target"], "relay1.local.");
    EXPECT_EQ(u["records"][2]["a"], "10.79.0.1");
    EXPECT_EQ(u["records"][3]["txt"],
              nlohmann::json::array({"ver=1.2.3", "cfsha1=AA:BB", "cfsha1=CC:DD", "domain=alpha"}));

    nlohmann::json m = ask(y, "10.79.0.2", "multicast", "_kestrix._tcp.local.", 12);
    ASSERT_FALSE(m.contains("timeout")) << m.dump();
    EXPECT_EQ(m["id"], 0);
    EXPECT_EQ(m["qd"], 0);
    ASSERT_EQ(m["records"].size(), 4u) << m.dump();
    for (const auto& r : m["records"])
    {
        EXPECT_EQ(r["class"], 1) << r.dump();
        EXPECT_EQ(r["ttl"], 4) << r.dump();
    }

    // The announcement goes out from housekeeping, and stop() sends no goodbye.
    mdns->performHousekeeping();
    EXPECT_TRUE(mdns->stop());
    EXPECT_TRUE(eventually([&] { return x.exec("ss -ulnH").find(":5353") == std::string::npos; }));
}

// Advertising with no interface named: where no interface carries multicast the advertiser refuses,
// naming the setting; beside a link it advertises there. A hostile host on that link then asks one
// question 240 times in one datagram: one answer comes back, not 240.
TEST(MdnsLink, NoInterfaceNamedFallsBackToTheLinkAndRepeatedQuestionsDrawOneAnswer)
{
    NetNamespace bare;
    NetNamespace x;
    NetNamespace y;
    if (!bare.ok() || !x.ok() || !y.ok())
        GTEST_SKIP() << "named network namespaces cannot be made here";
    CapturingLogger log;
    BlobAllocator allocator;
    // Builds a configured advertiser but leaves start() to the caller, because the namespace
    // current at that moment decides which interfaces it sees. No interface or service name is
    // set, yet the queries below for _kestrix._tcp.local. are answered.
    auto advertiser = [&allocator] {
        RefPtr<MdnsManager> m(new MdnsManager());
        m->setPooledPacketAllocator(&allocator);
        m->setHostName("relay1");
        m->setServicePort(7443);
        m->setServiceTtl(60);
        m->addTxtRecord("ver", "1.2.3");
        m->addTxtRecord("cfsha1", "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01");
        return m;
    };
    {
        // This namespace never gets a veth end, so the fallback finds no interface to use and
        // start() has to fail.
        NetNamespace::Scope in(bare);
        ASSERT_TRUE(in.entered());
        RefPtr<MdnsManager> none = advertiser();
        EXPECT_FALSE(none->start());
    }
    EXPECT_EQ(log.count(ILogger::error, "advertising.interfaceName is empty and no interface here carries IPv4 "
                                        "multicast - mdns advertising is off"),
              1u);

    VethPair link(&x, "10.79.1.1/24", &y, "10.79.1.2/24");
    ASSERT_TRUE(link.ok());
    RefPtr<MdnsManager> mdns = advertiser();
    {
        NetNamespace::Scope in(x);
        ASSERT_TRUE(in.entered());
        ASSERT_TRUE(mdns->start());
    }
    EXPECT_TRUE(log.contains("advertising.interfaceName is empty - advertising on '" + link.nameA() + "'"));
    ASSERT_TRUE(eventually([&] { return x.exec("ss -ulnH").find(":5353") != std::string::npos; }));

    for (const char* mode : {"unicast", "multicast"})
    {
        SCOPED_TRACE(mode);
        nlohmann::json r = ask(y, "10.79.1.2", mode, "_kestrix._tcp.local.", 12, 0, 255, 1.5, 240);
        ASSERT_TRUE(r.contains("answers")) << r.dump();
        // The size follows from name compression. The header takes 12 bytes, the first question 21
        // for the name plus 4 for type and class, and the other 239 questions 6 each with a 2-byte
        // pointer: 12 + 25 + 1434 = 1471. With 28 bytes of IPv4 and UDP headers that is 1499,
        // within a 1500-byte MTU.
        EXPECT_EQ(r["querySize"], 1471);
        EXPECT_EQ(r["answers"], 1) << r.dump();
        // The reply stays smaller than the 1471-byte query, so the exchange does not amplify
        // traffic.
        EXPECT_LT(r["bytes"].get<int>(), 1024) << r.dump();
    }
    EXPECT_TRUE(mdns->stop());
    // Each of the two datagrams has its first question answered and the other 239 counted, which
    // makes 478 over both modes.
    EXPECT_EQ(mdns->getAnswerLimits().repeatedQuestions, 2u * 239u);
    // The log line holds the running total after the first datagram, 239, not the final 478.
    EXPECT_TRUE(log.contains("mdns answers held back so far: 239 to repeated questions"));
}
