// Readers and writers of the engine policy sections and of the small shared types, case by case.
#include "ConfigurationObjects.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace ConfigurationObjects;

namespace
{
    template <class T>
    struct ReadCase
    {
        const char* name;
        const char* doc;
        std::function<void(const T&)> check;
    };

    template <class T>
    void runReadCases(const std::vector<ReadCase<T>>& cases)
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            T obj;
            ASSERT_TRUE(obj.deserialize(c.doc));
            c.check(obj);
        }
    }

    // Serialize, read back, serialize again: the two texts must be equal, and must differ from the
    // default rendering (so every member was really set away from its default).
    template <class T>
    void expectStableRoundTrip(const T& obj)
    {
        const std::string first = obj.serialize(-1);
        T back;
        ASSERT_TRUE(back.deserialize(first.c_str()));
        EXPECT_EQ(first, back.serialize(-1));
        EXPECT_NE(T().serialize(-1), first);
    }
}

TEST(WatchdogSettings, Reader)
{
    runReadCases<WatchdogSettings>({
        {"empty object", "{}",
         [](const WatchdogSettings& w) {
             EXPECT_TRUE(w.enabled);
             EXPECT_EQ(5000, w.intervalMs);
             EXPECT_EQ(2000, w.hangDetectionMs);
             EXPECT_TRUE(w.abortOnHang);
             EXPECT_EQ(100, w.slowExecutionThresholdMs);
         }},
        {"all set", R"({"enabled":false,"intervalMs":50,"hangDetectionMs":20,"abortOnHang":false,"slowExecutionThresholdMs":7})",
         [](const WatchdogSettings& w) {
             EXPECT_FALSE(w.enabled);
             EXPECT_EQ(50, w.intervalMs);
             EXPECT_EQ(20, w.hangDetectionMs);
             EXPECT_FALSE(w.abortOnHang);
             EXPECT_EQ(7, w.slowExecutionThresholdMs);
         }},
        {"bool as number, int as bool and fraction", R"({"enabled":0,"abortOnHang":null,"intervalMs":true,"hangDetectionMs":-2.9})",
         [](const WatchdogSettings& w) {
             EXPECT_TRUE(w.enabled);
             EXPECT_TRUE(w.abortOnHang);
             EXPECT_EQ(1, w.intervalMs);
             EXPECT_EQ(-2, w.hangDetectionMs);
         }},
    });
}

TEST(TuningSettings, Reader)
{
    runReadCases<TuningSettings>({
        {"one limit", R"({"maxPooledRtpMb": 4})",
         [](const TuningSettings& t) {
             EXPECT_EQ(4u, t.maxPooledRtpMb);
             EXPECT_EQ(0u, t.maxPooledRtpObjects);
             EXPECT_EQ(0u, t.maxActiveRtpProcessors);
         }},
        {"negative wraps, string and fraction", R"({"maxActiveRtpObjects": -1, "maxPooledBlobMb": "3", "maxActiveBufferObjects": 2.9})",
         [](const TuningSettings& t) {
             EXPECT_EQ(0xFFFFFFFFu, t.maxActiveRtpObjects);
             EXPECT_EQ(0u, t.maxPooledBlobMb);
             EXPECT_EQ(2u, t.maxActiveBufferObjects);
         }},
    });
}

TEST(EnginePolicyLogging, Reader)
{
    runReadCases<EnginePolicyLogging>({
        {"empty", "{}", [](const EnginePolicyLogging& l) {
             EXPECT_EQ(4, l.maxLevel);
             EXPECT_FALSE(l.enableSyslog);
         }},
        {"fraction and bool", R"({"maxLevel": 2.7, "enableSyslog": true})", [](const EnginePolicyLogging& l) {
             EXPECT_EQ(2, l.maxLevel);
             EXPECT_TRUE(l.enableSyslog);
         }},
        {"wrong types", R"({"maxLevel": "1", "enableSyslog": "yes"})", [](const EnginePolicyLogging& l) {
             EXPECT_EQ(4, l.maxLevel);
             EXPECT_FALSE(l.enableSyslog);
         }},
    });
}

TEST(EnginePolicyInternals, Reader)
{
    runReadCases<EnginePolicyInternals>({
        {"empty object", "{}",
         [](const EnginePolicyInternals& i) {
             EXPECT_EQ(1000, i.housekeeperIntervalMs);
             EXPECT_EQ(30, i.maxTxSecs);
             EXPECT_EQ(0, i.maxRxSecs);
             EXPECT_EQ(0, i.logTaskQueueStatsIntervalMs);
             EXPECT_FALSE(i.enableLazySpeakerClosure);
             EXPECT_EQ(60, i.uriStreamingIntervalMs);
             EXPECT_EQ(KestrixCluster::csRoundRobin, i.kxClusterStrategy);
             EXPECT_EQ(10, i.kxClusterRolloverSecs);
             EXPECT_EQ(250, i.rtpExpirationCheckIntervalMs);
             EXPECT_EQ(0, i.kxConnectionTimeoutSecs);
             EXPECT_EQ(0, i.kxTransactionTimeoutMs);
             EXPECT_EQ(10, i.stickyTidHangSecs);
             EXPECT_EQ(15, i.delayedMicrophoneClosureSecs);
             EXPECT_EQ(5000, i.watchdog.intervalMs);
             EXPECT_EQ(2000, i.watchdog.hangDetectionMs);
             EXPECT_EQ(0u, i.tuning.maxPooledRtpMb);
         }},
        {"watchdog with enabled false only", R"({"watchdog": {"enabled": false}})",
         [](const EnginePolicyInternals& i) {
             EXPECT_FALSE(i.watchdog.enabled);
             EXPECT_EQ(5000, i.watchdog.intervalMs);
             EXPECT_EQ(2000, i.watchdog.hangDetectionMs);
             EXPECT_TRUE(i.watchdog.abortOnHang);
             EXPECT_EQ(100, i.watchdog.slowExecutionThresholdMs);
         }},
        {"strategy failback", R"({"kxClusterStrategy": 1})",
         [](const EnginePolicyInternals& i) { EXPECT_EQ(KestrixCluster::csFailback, i.kxClusterStrategy); }},
        {"strategy out of range kept", R"({"kxClusterStrategy": 7})",
         [](const EnginePolicyInternals& i) { EXPECT_EQ(7u, static_cast<uint32_t>(i.kxClusterStrategy)); }},
        {"strategy as bool", R"({"kxClusterStrategy": true})",
         [](const EnginePolicyInternals& i) { EXPECT_EQ(KestrixCluster::csRoundRobin, i.kxClusterStrategy); }},
        {"maxTxSecs as string", R"({"maxTxSecs": "5"})",
         [](const EnginePolicyInternals& i) { EXPECT_EQ(30, i.maxTxSecs); }},
        {"tuning partly given", R"({"tuning": {"maxPooledRtpMb": 4}, "watchdog": 3})",
         [](const EnginePolicyInternals& i) {
             EXPECT_EQ(4u, i.tuning.maxPooledRtpMb);
             EXPECT_EQ(0u, i.tuning.maxPooledBufferMb);
             EXPECT_TRUE(i.watchdog.enabled);
         }},
    });
}

TEST(EnginePolicyInternals, RoundTripWithEveryMemberSet)
{
    EnginePolicyInternals i;
    i.watchdog.enabled = false;
    i.watchdog.intervalMs = 1;
    i.watchdog.hangDetectionMs = 2;
    i.watchdog.abortOnHang = false;
    i.watchdog.slowExecutionThresholdMs = 3;
    i.housekeeperIntervalMs = 4;
    i.maxTxSecs = 5;
    i.maxRxSecs = 6;
    i.logTaskQueueStatsIntervalMs = 7;
    i.enableLazySpeakerClosure = true;
    i.uriStreamingIntervalMs = 8;
    i.kxClusterStrategy = KestrixCluster::csFailback;
    i.kxClusterRolloverSecs = 9;
    i.rtpExpirationCheckIntervalMs = 10;
    i.kxConnectionTimeoutSecs = 11;
    i.kxTransactionTimeoutMs = 12;
    i.stickyTidHangSecs = 13;
    i.delayedMicrophoneClosureSecs = -14;
    i.tuning.maxPooledRtpMb = 1;
    i.tuning.maxPooledRtpObjects = 2;
    i.tuning.maxActiveRtpObjects = 3;
    i.tuning.maxPooledBlobMb = 4;
    i.tuning.maxPooledBlobObjects = 5;
    i.tuning.maxActiveBlobObjects = 6;
    i.tuning.maxPooledBufferMb = 7;
    i.tuning.maxPooledBufferObjects = 8;
    i.tuning.maxActiveBufferObjects = 9;
    i.tuning.maxActiveRtpProcessors = 0xFFFFFFFFu;
    expectStableRoundTrip(i);

    EnginePolicyInternals back;
    ASSERT_TRUE(back.deserialize(i.serialize(4).c_str()));
    EXPECT_EQ(0xFFFFFFFFu, back.tuning.maxActiveRtpProcessors);
    EXPECT_EQ(-14, back.delayedMicrophoneClosureSecs);
    EXPECT_FALSE(back.watchdog.abortOnHang);

    EnginePolicyLogging l;
    l.maxLevel = 1;
    l.enableSyslog = true;
    expectStableRoundTrip(l);
}

TEST(RtpProfile, ReaderDefaultsWhenAbsentDifferFromClear)
{
    RtpProfile cleared;
    EXPECT_EQ(100, cleared.jitterMinMs);
    EXPECT_EQ(2000, cleared.signalledInboundProcessorInactivityMs);

    runReadCases<RtpProfile>({
        {"empty object", "{}",
         [](const RtpProfile& p) {
             EXPECT_EQ(20, p.jitterMinMs);
             EXPECT_EQ(2000, p.signalledInboundProcessorInactivityMs);
             EXPECT_EQ(45000, p.rtcpPresenceTimeoutMs);
         }},
        {"inactivity 800", R"({"inboundProcessorInactivityMs": 800})",
         [](const RtpProfile& p) { EXPECT_EQ(3200, p.signalledInboundProcessorInactivityMs); }},
        {"inactivity as string", R"({"inboundProcessorInactivityMs": "800"})",
         [](const RtpProfile& p) {
             EXPECT_EQ(500, p.inboundProcessorInactivityMs);
             EXPECT_EQ(2000, p.signalledInboundProcessorInactivityMs);
         }},
        {"signalled given", R"({"inboundProcessorInactivityMs": 800, "signalledInboundProcessorInactivityMs": 1})",
         [](const RtpProfile& p) { EXPECT_EQ(1, p.signalledInboundProcessorInactivityMs); }},
        {"huge inactivity wraps", R"({"inboundProcessorInactivityMs": 2147483647})",
         [](const RtpProfile& p) { EXPECT_EQ(-4, p.signalledInboundProcessorInactivityMs); }},
        {"mode as bool and out of range", R"({"mode": true, "jitterMinMs": 30})",
         [](const RtpProfile& p) {
             EXPECT_EQ(RtpProfile::jmStandard, p.mode);
             EXPECT_EQ(30, p.jitterMinMs);
         }},
        {"mode 9", R"({"mode": 9})", [](const RtpProfile& p) { EXPECT_EQ(9u, static_cast<uint32_t>(p.mode)); }},
    });
}

TEST(RtpProfile, RoundTripReproducesAllSeventeenMembers)
{
    RtpProfile p;
    p.mode = RtpProfile::jmReleaseOnTxEnd;
    p.jitterMaxMs = 1;
    p.jitterMinMs = 2;
    p.jitterMaxFactor = 3;
    p.latePacketSequenceRange = 4;
    p.latePacketTimestampRangeMs = 5;
    p.jitterTrimPercentage = 6;
    p.jitterUnderrunReductionThresholdMs = 7;
    p.jitterUnderrunReductionAger = 8;
    p.jitterForceTrimAtMs = 9;
    p.jitterMaxTrimMs = 10;
    p.jitterMaxExceededClipPerc = 11;
    p.jitterMaxExceededClipHangMs = 12;
    p.inboundProcessorInactivityMs = 13;
    p.rtcpPresenceTimeoutMs = 14;
    p.zombieLifetimeMs = 15;
    p.signalledInboundProcessorInactivityMs = 16;
    expectStableRoundTrip(p);

    RtpProfile back;
    ASSERT_TRUE(back.deserialize(p.serialize(-1).c_str()));
    EXPECT_EQ(14, back.rtcpPresenceTimeoutMs);
    EXPECT_EQ(16, back.signalledInboundProcessorInactivityMs);
    EXPECT_EQ(2, back.jitterMinMs);
}

TEST(EnginePolicyNetworking, Reader)
{
    runReadCases<EnginePolicyNetworking>({
        {"empty object", "{}",
         [](const EnginePolicyNetworking& n) {
             EXPECT_EQ("", n.defaultNic);
             EXPECT_EQ(8, n.multicastRejoinSecs);
             EXPECT_EQ(60000, n.kestrixRtTestIntervalMs);
             EXPECT_EQ(arpIpv6ThenIpv4, n.addressResolutionPolicy);
             EXPECT_EQ(100, n.rtpProfile.jitterMinMs);
             EXPECT_EQ(15, n.kxUdpStreaming.keepaliveIntervalSecs);
         }},
        {"rtpProfile as empty object", R"({"rtpProfile": {}})",
         [](const EnginePolicyNetworking& n) {
             EXPECT_EQ(20, n.rtpProfile.jitterMinMs);
             EXPECT_EQ(2000, n.rtpProfile.signalledInboundProcessorInactivityMs);
         }},
        {"resolution 46", R"({"addressResolutionPolicy": 46})",
         [](const EnginePolicyNetworking& n) { EXPECT_EQ(arpIpv4ThenIpv6, n.addressResolutionPolicy); }},
        {"resolution 5", R"({"addressResolutionPolicy": 5})",
         [](const EnginePolicyNetworking& n) { EXPECT_EQ(5u, static_cast<uint32_t>(n.addressResolutionPolicy)); }},
        {"resolution true", R"({"addressResolutionPolicy": true})",
         [](const EnginePolicyNetworking& n) { EXPECT_EQ(arpIpv6ThenIpv4, n.addressResolutionPolicy); }},
        {"kxUdpStreaming empty", R"({"kxUdpStreaming": {}})",
         [](const EnginePolicyNetworking& n) {
             EXPECT_FALSE(n.kxUdpStreaming.enabled);
             EXPECT_EQ(0, n.kxUdpStreaming.port);
             EXPECT_EQ(15, n.kxUdpStreaming.keepaliveIntervalSecs);
             EXPECT_EQ(priVoice, n.kxUdpStreaming.priority);
             EXPECT_EQ(64, n.kxUdpStreaming.ttl);
         }},
        {"priority 1.9", R"({"kxUdpStreaming": {"priority": 1.9, "enabled": 1}})",
         [](const EnginePolicyNetworking& n) {
             EXPECT_EQ(priSignaling, n.kxUdpStreaming.priority);
             EXPECT_FALSE(n.kxUdpStreaming.enabled);
         }},
        {"wrong scalar types", R"({"defaultNic": 3, "multicastRejoinSecs": null, "logRtpJitterBufferStats": "true"})",
         [](const EnginePolicyNetworking& n) {
             EXPECT_EQ("", n.defaultNic);
             EXPECT_EQ(8, n.multicastRejoinSecs);
             EXPECT_FALSE(n.logRtpJitterBufferStats);
         }},
    });
}

TEST(EnginePolicyNetworking, WriterAndRoundTrip)
{
    EnginePolicyNetworking n;
    const std::string def = n.serialize(-1);
    EXPECT_NE(std::string::npos, def.find("\"addressResolutionPolicy\":64"));
    EXPECT_NE(std::string::npos, def.find("\"multicastRejoinSecs\":8"));
    EXPECT_NE(std::string::npos, def.find("\"kestrixRtTestIntervalMs\":60000"));

    n.defaultNic = "eth1";
    n.multicastRejoinSecs = 1;
    n.kestrixRtTestIntervalMs = 2;
    n.logRtpJitterBufferStats = true;
    n.preventMulticastFailover = true;
    n.kxUdpStreaming.enabled = true;
    n.kxUdpStreaming.port = 7000;
    n.kxUdpStreaming.keepaliveIntervalSecs = 3;
    n.kxUdpStreaming.priority = priBestEffort;
    n.kxUdpStreaming.ttl = 4;
    n.rtpProfile.jitterMinMs = 55;
    n.addressResolutionPolicy = arpIpv4Only;
    expectStableRoundTrip(n);
}

TEST(NetworkAddress, ReaderAndWriter)
{
    runReadCases<NetworkAddress>({
        {"both", R"({"address": "h", "port": 5})", [](const NetworkAddress& a) {
             EXPECT_EQ("h", a.address);
             EXPECT_EQ(5, a.port);
         }},
        {"port as bool, address as number", R"({"address": 1, "port": true})", [](const NetworkAddress& a) {
             EXPECT_EQ("", a.address);
             EXPECT_EQ(1, a.port);
         }},
        {"port as string", R"({"port": "5"})", [](const NetworkAddress& a) { EXPECT_EQ(0, a.port); }},
    });
    NetworkAddress a;
    a.address = "239.1.2.3";
    a.port = 49000;
    expectStableRoundTrip(a);
}

TEST(NetworkInterfaceDevice, ReaderAndWriter)
{
    runReadCases<NetworkInterfaceDevice>({
        {"name only", R"({"name": "en0"})", [](const NetworkInterfaceDevice& d) {
             EXPECT_EQ("en0", d.name);
             EXPECT_EQ(-1, d.family);
             EXPECT_FALSE(d.available);
             EXPECT_FALSE(d.isLoopback);
             EXPECT_FALSE(d.supportsMulticast);
             EXPECT_EQ(R"({"address":"","available":false,"description":"","family":-1,"friendlyName":"","hardwareAddress":"","isLoopback":false,"name":"en0","supportsMulticast":false})",
                       d.serialize(-1));
         }},
        {"family as string", R"({"family": "2"})", [](const NetworkInterfaceDevice& d) { EXPECT_EQ(-1, d.family); }},
        {"bools as numbers", R"({"available": 1, "isLoopback": true})", [](const NetworkInterfaceDevice& d) {
             EXPECT_FALSE(d.available);
             EXPECT_TRUE(d.isLoopback);
         }},
    });

    NetworkInterfaceDevice d;
    d.initForDocumenting();
    EXPECT_FALSE(d.isDocumenting());
    EXPECT_EQ("en0", d.name);
    EXPECT_EQ(1, d.family);
    d.supportsMulticast = true;
    d.family = 10;
    expectStableRoundTrip(d);
}

TEST(ListOfNetworkInterfaceDevice, Reader)
{
    ListOfNetworkInterfaceDevice l;
    ASSERT_TRUE(l.deserialize(R"({"list": [{}, 5]})"));
    ASSERT_EQ(2u, l.list.size());
    EXPECT_EQ(-1, l.list[1].family);

    ASSERT_TRUE(l.deserialize(R"({"list": {"name": "x"}})"));
    EXPECT_TRUE(l.list.empty());

    ASSERT_TRUE(l.deserialize(R"({"list": [{"name": "lo", "family": 2, "isLoopback": true}, {"name": "eth0"}]})"));
    ASSERT_EQ(2u, l.list.size());
    EXPECT_EQ("lo", l.list[0].name);
    EXPECT_EQ(2, l.list[0].family);
    EXPECT_EQ("eth0", l.list[1].name);
    expectStableRoundTrip(l);

    EXPECT_FALSE(l.deserialize(nullptr));
    EXPECT_FALSE(l.deserialize("{\"list\": ["));
    EXPECT_EQ(2u, l.list.size());
}
