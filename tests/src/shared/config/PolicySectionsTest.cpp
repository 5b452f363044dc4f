// Readers and writers of the engine policy sections and of the small shared types, case by case.
#include "ConfigJson.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace ConfigurationObjects;

namespace
{
    // One row of a reader table: the name labels a failure, the doc is the JSON text to read and
    // the check looks at the object afterwards.
    template <class T>
    struct ReadCase
    {
        const char* name;
        const char* doc;
        std::function<void(const T&)> check;
    };

    // Each row gets a new object, so a value seen in a check comes from its own document or from a
    // default, never from the row before. The ASSERT leaves only this helper: a failed read skips
    // the remaining rows, while the calling test carries on after the call.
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
        // An indent of -1 gives compact text on a single line. Comparing texts instead of members
        // lets the helper work for types without an equality operator.
        const std::string first = obj.serialize(-1);
        T back;
        ASSERT_TRUE(back.deserialize(first.c_str()));
        EXPECT_EQ(first, back.serialize(-1));
        EXPECT_NE(T().serialize(-1), first);
    }
}

TEST(WatchdogSettings, Reader)
{
    // The type has to be named in the call, since it cannot be deduced from a braced list of rows.
    // The "all set" row uses values that all differ from the defaults in the first row.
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
             // A number or null is not taken as a boolean. Both defaults are true, so a reader
             // that converted 0 or null to false would be caught. Integers are more lenient: true
             // reads as 1, and -2.9 is cut towards zero to -2, not rounded to -3.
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
             // One key in the section leaves the other limits at their default of 0.
             EXPECT_EQ(4u, t.maxPooledRtpMb);
             EXPECT_EQ(0u, t.maxPooledRtpObjects);
             EXPECT_EQ(0u, t.maxActiveRtpProcessors);
         }},
        {"negative keeps the default, string and fraction", R"({"maxActiveRtpObjects": -1, "maxPooledBlobMb": "3", "maxActiveBufferObjects": 2.9})",
         [](const TuningSettings& t) {
             // These limits are unsigned, so -1 is turned down in favour of the default instead of
             // wrapping to 4294967295. A numeric string is not converted, and 2.9 is cut to 2.
             EXPECT_EQ(0u, t.maxActiveRtpObjects);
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
             // The fraction is cut, not rounded, so 2.7 gives level 2 rather than 3.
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
    // The strategy is an enum and follows other rules than the integers. A number is stored
    // without a range check, so 7 stays 7 and code that switches on it must cope with unknown
    // values. A boolean is not taken as a number here and gives csRoundRobin, where an integer
    // member would have become 1.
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
             // A nested section that is only partly given gets its own defaults for the rest, so
             // turning the watchdog off does not disturb its timings.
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
             // A section that is not an object, here the number 3 for watchdog, counts as absent:
             // its defaults apply and the sections beside it are still read.
             EXPECT_EQ(4u, i.tuning.maxPooledRtpMb);
             EXPECT_EQ(0u, i.tuning.maxPooledBufferMb);
             EXPECT_TRUE(i.watchdog.enabled);
         }},
    });
}

TEST(EnginePolicyInternals, RoundTripWithEveryMemberSet)
{
    // Within each section the numbers differ from one another, so a reader that stores a value in
    // the wrong member produces a different second text.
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
    // A negative value shows that this signed member has no lower bound in the reader or the
    // writer.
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
    // The largest 32-bit unsigned value. Written through a signed integer it would become -1,
    // which the reader refuses for these limits and replaces with 0.
    i.tuning.maxActiveRtpProcessors = 0xFFFFFFFFu;
    expectStableRoundTrip(i);

    EnginePolicyInternals back;
    // The indented form must read back just like the compact one. The members picked here are the
    // ones most easily lost: the unsigned maximum, the negative number and a false whose default
    // is true.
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
    // A new object has a jitterMinMs of 100, but reading a document without that key gives 20. The
    // two defaults are separate, and changing one must not be expected to change the other.
    RtpProfile cleared;
    EXPECT_EQ(100, cleared.jitterMinMs);
    EXPECT_EQ(2000, cleared.signalledInboundProcessorInactivityMs);

    // Without its own key, the signalled inactivity is four times the inactivity just read: 800
    // gives 3200, and the default 500 gives 2000. The product is kept to 32 bits, so 2147483647
    // times 4 is 8589934588, which wraps to -4. A key that is given wins over the product, as the
    // row with 1 shows.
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
             // The string is ignored first and the product is taken afterwards, so 2000 comes from
             // the default 500 and not from the 800 in the text.
             EXPECT_EQ(500, p.inboundProcessorInactivityMs);
             EXPECT_EQ(2000, p.signalledInboundProcessorInactivityMs);
         }},
        {"signalled given", R"({"inboundProcessorInactivityMs": 800, "signalledInboundProcessorInactivityMs": 1})",
         [](const RtpProfile& p) { EXPECT_EQ(1, p.signalledInboundProcessorInactivityMs); }},
        {"huge inactivity wraps", R"({"inboundProcessorInactivityMs": 2147483647})",
         [](const RtpProfile& p) { EXPECT_EQ(-4, p.signalledInboundProcessorInactivityMs); }},
        {"mode as bool and out of range", R"({"mode": true, "jitterMinMs": 30})",
         [](const RtpProfile& p) {
             // As with other enums here, true is not accepted as a number and the mode stays at
             // its default, while a number such as 9 in the last row is stored unchecked.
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
    // With an inactivity of 13 a derived value would be 52. The 16 found after reading back proves
    // that the written key is used and not recomputed.
    p.signalledInboundProcessorInactivityMs = 16;
    expectStableRoundTrip(p);

    RtpProfile back;
    ASSERT_TRUE(back.deserialize(p.serialize(-1).c_str()));
    EXPECT_EQ(14, back.rtcpPresenceTimeoutMs);
    EXPECT_EQ(16, back.signalledInboundProcessorInactivityMs);
    // The value 2 is neither the new-object default of 100 nor the reader's 20, so it can only
    // have come from the text.
    EXPECT_EQ(2, back.jitterMinMs);
}

TEST(EnginePolicyNetworking, Reader)
{
    // The address resolution policy is read as a plain number: 46 is arpIpv4ThenIpv6, an unknown 5
    // is kept as it is, and true falls back to the default arpIpv6ThenIpv4.
    runReadCases<EnginePolicyNetworking>({
        {"empty object", "{}",
         [](const EnginePolicyNetworking& n) {
             EXPECT_EQ("", n.defaultNic);
             EXPECT_EQ(8, n.multicastRejoinSecs);
             EXPECT_EQ(60000, n.kestrixRtTestIntervalMs);
             EXPECT_EQ(arpIpv6ThenIpv4, n.addressResolutionPolicy);
             // With no rtpProfile key the nested profile keeps its new-object state, hence 100
             // here. An rtpProfile that is present but empty goes through the profile's reader and
             // gives 20 instead, so an absent section and an empty one are not the same.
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
             // Unlike rtpProfile, this section gives the same 15-second keepalive whether it is
             // absent or empty.
             EXPECT_FALSE(n.kxUdpStreaming.enabled);
             EXPECT_EQ(0, n.kxUdpStreaming.port);
             EXPECT_EQ(15, n.kxUdpStreaming.keepaliveIntervalSecs);
             EXPECT_EQ(priVoice, n.kxUdpStreaming.priority);
             EXPECT_EQ(64, n.kxUdpStreaming.ttl);
         }},
        {"priority 1.9", R"({"kxUdpStreaming": {"priority": 1.9, "enabled": 1}})",
         [](const EnginePolicyNetworking& n) {
             // The number is cut before it becomes an enum, so 1.9 selects the entry with value 1,
             // priSignaling. The 1 for enabled is no boolean and leaves it false.
             EXPECT_EQ(priSignaling, n.kxUdpStreaming.priority);
             EXPECT_FALSE(n.kxUdpStreaming.enabled);
         }},
        {"wrong scalar types", R"({"defaultNic": 3, "multicastRejoinSecs": null, "logRtpJitterBufferStats": "true"})",
         [](const EnginePolicyNetworking& n) {
             // null does not mean zero: the rejoin time keeps its default of 8.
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
    // The searches rely on the compact form, which has no space after the colon. The value 64 is
    // the number written for the default policy, arpIpv6ThenIpv4.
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
    // One changed member is enough to show that the nested profile is written and read. 55 matches
    // neither of the two jitterMinMs defaults, 100 and 20.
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
             // Strings are as strict as booleans: the number 1 is not turned into text and the
             // address stays empty, while the integer port takes true as 1.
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
             // The exact text pins the full set of keys, including those still at their defaults,
             // and their alphabetical order. A new member of this type has to be added to it.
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
    // The call fills in sample values such as en0 and family 1, and the object must not report
    // itself as documenting once the call has returned.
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
    // The same list object is read into again and again, so each step also shows that a successful
    // read replaces the old entries instead of appending to them.
    ListOfNetworkInterfaceDevice l;
    ASSERT_TRUE(l.deserialize(R"({"list": [{}, 5]})"));
    ASSERT_EQ(2u, l.list.size());
    // An entry that is not an object still takes up a place, as a device with default values: [{},
    // 5] gives two devices. This differs from the peering document, where one bad entry rejects
    // the whole list.
    EXPECT_EQ(-1, l.list[1].family);

    // A list of the wrong type empties the member even though two devices were held, and the call
    // still succeeds because the text is proper JSON.
    ASSERT_TRUE(l.deserialize(R"({"list": {"name": "x"}})"));
    EXPECT_TRUE(l.list.empty());

    ASSERT_TRUE(l.deserialize(R"({"list": [{"name": "lo", "family": 2, "isLoopback": true}, {"name": "eth0"}]})"));
    ASSERT_EQ(2u, l.list.size());
    EXPECT_EQ("lo", l.list[0].name);
    EXPECT_EQ(2, l.list[0].family);
    EXPECT_EQ("eth0", l.list[1].name);
    expectStableRoundTrip(l);

    // Null and cut-off text are refused before anything is changed, so the two devices from the
    // last good read remain.
    EXPECT_FALSE(l.deserialize(nullptr));
    EXPECT_FALSE(l.deserialize("{\"list\": ["));
    EXPECT_EQ(2u, l.list.size());
}

TEST(Identity, ReaderAndWriter)
{
    runReadCases<Identity>({
        {"empty object", "{}", [](const Identity& i) {
             EXPECT_EQ("", i.nodeId);
             EXPECT_EQ("", i.userId);
             EXPECT_EQ("", i.displayName);
             EXPECT_EQ("", i.avatar);
         }},
        {"displayName as number, unknown key", R"({"nodeId": "{abc}", "displayName": 3, "userId": "u", "extra": 1})",
         [](const Identity& i) {
             // The unknown key is skipped and the wrongly typed displayName becomes empty, neither
             // of which stops the other members from being read.
             EXPECT_EQ("{abc}", i.nodeId);
             EXPECT_EQ("u", i.userId);
             EXPECT_EQ("", i.displayName);
         }},
    });

    Identity i;
    // The nodeId is stored as given, since neither the reader nor the writer checks its form.
    i.nodeId = "not a guid";
    i.userId = "u@x";
    i.displayName = "D\xC3\xA9";
    i.avatar = "a";
    EXPECT_EQ("{\"avatar\":\"a\",\"displayName\":\"D\xC3\xA9\",\"nodeId\":\"not a guid\",\"userId\":\"u@x\"}",
              i.serialize(-1));
    expectStableRoundTrip(i);

    // Reading into a filled object does not merge: the nodeId set earlier is gone because the new
    // document does not mention it.
    ASSERT_TRUE(i.deserialize(R"({"userId": "v"})"));
    EXPECT_EQ("", i.nodeId);
    EXPECT_EQ("v", i.userId);

    i.initForDocumenting();
    EXPECT_FALSE(i.isDocumenting());
}

TEST(EnginePolicyAudio, Reader)
{
    // Each nested section is read on its own, and an absent one gives the same defaults as one of
    // the wrong type. The vad mode follows the enum rule: true gives vamDefault and 7 is kept
    // unchecked.
    runReadCases<EnginePolicyAudio>({
        {"empty object", "{}",
         [](const EnginePolicyAudio& a) {
             EXPECT_TRUE(a.enabled);
             EXPECT_TRUE(a.hardwareEnabled);
             EXPECT_EQ(16000, a.internalRate);
             EXPECT_EQ(2, a.internalChannels);
             EXPECT_FALSE(a.muteTxOnTx);
             // The four flags are joined with "or", so a single one that is true fails the check.
             EXPECT_FALSE(a.denoiseInput || a.denoiseOutput || a.saveInputPcm || a.saveOutputPcm);
             EXPECT_FALSE(a.aec.enabled);
             EXPECT_EQ(Aec::aecmDefault, a.aec.mode);
             EXPECT_EQ(60, a.aec.speakerTailMs);
             EXPECT_TRUE(a.aec.cng);
             EXPECT_FALSE(a.vad.enabled);
             EXPECT_EQ(Vad::vamDefault, a.vad.mode);
             EXPECT_EQ(0, a.android.api);
             EXPECT_EQ(0, a.android.sharingMode);
             EXPECT_EQ(12, a.android.performanceMode);
             EXPECT_EQ(2, a.android.usage);
             EXPECT_EQ(1, a.android.contentType);
             EXPECT_EQ(7, a.android.inputPreset);
             EXPECT_EQ(-9999, a.android.sessionId);
             EXPECT_EQ(0, a.android.engineMode);
             // Both gain controls must start from the same defaults. The loop goes over pointers,
             // so it checks the members themselves and not copies.
             for (const Agc* g : {&a.inputAgc, &a.outputAgc})
             {
                 EXPECT_FALSE(g->enabled);
                 EXPECT_EQ(0, g->minLevel);
                 EXPECT_EQ(255, g->maxLevel);
                 EXPECT_EQ(25, g->compressionGainDb);
                 EXPECT_FALSE(g->enableLimiter);
                 EXPECT_EQ(3, g->targetLevelDb);
             }
             EXPECT_TRUE(a.registry.inputs.empty());
             EXPECT_TRUE(a.registry.outputs.empty());
         }},
        {"android api only", R"({"android": {"api": 1}})",
         [](const EnginePolicyAudio& a) {
             EXPECT_EQ(1, a.android.api);
             // A missing session id reads as INVALID_SESSION_ID rather than 0, because 0 is a
             // value that a document can give, as the "session id 0" row shows.
             EXPECT_EQ(AndroidAudio::INVALID_SESSION_ID, a.android.sessionId);
             EXPECT_EQ(12, a.android.performanceMode);
         }},
        {"session id 0", R"({"android": {"sessionId": 0}})",
         [](const EnginePolicyAudio& a) { EXPECT_EQ(0, a.android.sessionId); }},
        {"input agc only", R"({"inputAgc": {"enabled": true}})",
         [](const EnginePolicyAudio& a) {
             // Each gain control is read from its own key, so enabling the input side leaves the
             // output side off.
             EXPECT_TRUE(a.inputAgc.enabled);
             EXPECT_FALSE(a.outputAgc.enabled);
             EXPECT_EQ(255, a.inputAgc.maxLevel);
         }},
        {"aec not an object", R"({"aec": 5})",
         [](const EnginePolicyAudio& a) {
             EXPECT_EQ(60, a.aec.speakerTailMs);
             EXPECT_TRUE(a.aec.cng);
         }},
        {"vad mode true", R"({"vad": {"mode": true}})",
         [](const EnginePolicyAudio& a) { EXPECT_EQ(Vad::vamDefault, a.vad.mode); }},
        {"vad mode 7", R"({"vad": {"mode": 7}})",
         [](const EnginePolicyAudio& a) { EXPECT_EQ(7u, static_cast<uint32_t>(a.vad.mode)); }},
        {"rate as string", R"({"internalRate": "8000", "enabled": 0})",
         [](const EnginePolicyAudio& a) {
             // The quoted rate is not parsed and the default of 16000 stays. The 0 for enabled is
             // no boolean, so audio remains on.
             EXPECT_EQ(16000, a.internalRate);
             EXPECT_TRUE(a.enabled);
         }},
        {"registry given", R"({"registry": {"inputs": [{"hardwareId": "hw0"}]}})",
         [](const EnginePolicyAudio& a) {
             // The size is asserted before the element is used. Inside the lambda this ends only
             // the check of this row, not the test.
             ASSERT_EQ(1u, a.registry.inputs.size());
             EXPECT_EQ("hw0", a.registry.inputs[0].hardwareId);
         }},
    });
}

TEST(EnginePolicyAudio, WriterOrderAndRoundTrip)
{
    EnginePolicyAudio a;
    json j = json::parse(a.serialize(-1));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    // This is the complete list of top-level keys, and the comparison of vectors also needs their
    // order. Adding, dropping or renaming a key in the writer must be matched here.
    EXPECT_EQ((std::vector<std::string>{"aec", "android", "denoiseInput", "denoiseOutput", "enabled", "hardwareEnabled",
                                        "inputAgc", "internalChannels", "internalRate", "muteTxOnTx", "outputAgc",
                                        "registry", "saveInputPcm", "saveOutputPcm", "vad"}),
              keys);
    EXPECT_EQ(-9999, j["android"]["sessionId"]);
    // An empty registry is still written, with both of its arrays, so a consumer of the text finds
    // the key in either case.
    EXPECT_EQ(json::parse(R"({"inputs": [], "outputs": []})"), j["registry"]);

    a.enabled = false;
    a.hardwareEnabled = false;
    a.internalRate = 8000;
    a.internalChannels = 1;
    a.muteTxOnTx = true;
    a.aec = Aec();
    a.aec.enabled = true;
    a.aec.mode = Aec::aecmHighest;
    a.aec.speakerTailMs = 120;
    a.aec.cng = false;
    a.vad.enabled = true;
    a.vad.mode = Vad::vamVeryAggressive;
    a.android.api = 2;
    a.android.sharingMode = 1;
    a.android.performanceMode = 10;
    a.android.usage = 1;
    a.android.contentType = 2;
    a.android.inputPreset = 6;
    a.android.sessionId = 42;
    a.android.engineMode = 1;
    for (Agc* g : {&a.inputAgc, &a.outputAgc})
    {
        g->enabled = true;
        g->minLevel = 1;
        g->maxLevel = 2;
        g->compressionGainDb = 3;
        g->enableLimiter = true;
        g->targetLevelDb = 4;
    }
    // Up to this point the two gain controls are equal, and a mix-up of their keys would go
    // unnoticed. With 9 on the output side and 4 on the input side, the checks after reading back
    // can tell them apart.
    a.outputAgc.targetLevelDb = 9;
    a.denoiseInput = true;
    a.denoiseOutput = true;
    a.saveInputPcm = true;
    a.saveOutputPcm = true;
    a.registry.inputs.resize(1);
    a.registry.inputs[0].hardwareId = "in";
    // The first output stays at its defaults and the second is marked, so the later check on index
    // 1 covers both the number of devices and their order.
    a.registry.outputs.resize(2);
    a.registry.outputs[1].isDefault = true;
    expectStableRoundTrip(a);

    EnginePolicyAudio back;
    ASSERT_TRUE(back.deserialize(a.serialize(2).c_str()));
    EXPECT_EQ(9, back.outputAgc.targetLevelDb);
    EXPECT_EQ(4, back.inputAgc.targetLevelDb);
    EXPECT_EQ(Aec::aecmHighest, back.aec.mode);
    ASSERT_EQ(2u, back.registry.outputs.size());
    EXPECT_TRUE(back.registry.outputs[1].isDefault);
}

TEST(AudioRegistry, ReaderWriterAndToString)
{
    AudioRegistry r;
    // This device type is keyed by hardwareId and has no id, so "x" is ignored. The entry 5
    // becomes a default device, and outputs, being an object and not an array, stays empty.
    ASSERT_TRUE(r.deserialize(R"({"inputs": [{"hardwareId": "hw1", "id": "x", "isDefault": 1}, 5], "outputs": {"hardwareId": "o"}})"));
    ASSERT_EQ(2u, r.inputs.size());
    EXPECT_EQ("hw1", r.inputs[0].hardwareId);
    EXPECT_FALSE(r.inputs[0].isDefault);
    EXPECT_EQ("", r.inputs[1].hardwareId);
    EXPECT_TRUE(r.outputs.empty());
    // The registry gives an empty string even while it holds two inputs. The readable form belongs
    // to the single device, where the boolean is printed as 1.
    EXPECT_EQ("", r.toString());

    AudioRegistryDevice d;
    d.hardwareId = "hw0";
    d.isDefault = true;
    EXPECT_EQ("hardwareId=hw0, isDefault=1, name=, manufacturer=, model=, serialNumber=, type=, extra=", d.toString());
    EXPECT_EQ(R"({"extra":"","hardwareId":"hw0","isDefault":true,"manufacturer":"","model":"","name":"","serialNumber":"","type":""})",
              d.serialize(-1));
    // A name of 3000 characters overruns the limit of the readable form, which is cut to 2047
    // characters without an error.
    d.name.assign(3000, 'n');
    EXPECT_EQ(2047u, d.toString().size());

    d.manufacturer = "m";
    d.model = "mo";
    d.serialNumber = "s";
    d.type = "t";
    d.extra = "e";
    // The device still has its 3000-character name, so the round trip also runs with a long
    // string. The default device after it shows that an entry with nothing set keeps its place.
    r.outputs = {d, AudioRegistryDevice()};
    expectStableRoundTrip(r);
}

TEST(EnginePolicyNamedAudioDevices, ReaderWriter)
{
    EnginePolicyNamedAudioDevices n;
    // Here the key is id, the reverse of the registry device: hardwareId is ignored and the first
    // input ends up with an empty id. The wrongly typed name also stays empty, but the device is
    // kept.
    ASSERT_TRUE(n.deserialize(R"({"inputs": [{"hardwareId": "hw", "name": 3, "isDefault": true}], "outputs": [{"id": "o1"}]})"));
    ASSERT_EQ(1u, n.inputs.size());
    EXPECT_EQ("", n.inputs[0].id);
    EXPECT_EQ("", n.inputs[0].name);
    EXPECT_TRUE(n.inputs[0].isDefault);
    ASSERT_EQ(1u, n.outputs.size());
    EXPECT_EQ("o1", n.outputs[0].id);
    EXPECT_EQ(R"({"extra":"","id":"o1","isDefault":false,"manufacturer":"","model":"","name":"","serialNumber":"","type":""})",
              n.outputs[0].serialize(-1));

    // The output o1 from the earlier read is still held, so the round trip covers both lists.
    n.inputs[0].name = "Mic";
    n.inputs[0].manufacturer = "M";
    n.inputs[0].model = "X";
    n.inputs[0].serialNumber = "1";
    n.inputs[0].type = "usb";
    n.inputs[0].extra = "e";
    expectStableRoundTrip(n);
}

TEST(ExternalModule, ConfigurationKeepsItsKindAndEmptyOnesAreNotWritten)
{
    ExternalModule m;
    EXPECT_TRUE(m.configuration.isNull());
    ASSERT_TRUE(m.deserialize(R"({"name": "c", "file": "/x.so"})"));
    EXPECT_TRUE(m.configuration.isNull());
    // The configuration of a new module is null, and a null one is left out of the text altogether
    // instead of being written as null.
    EXPECT_EQ(R"({"file":"/x.so","name":"c"})", m.serialize(-1));

    ASSERT_TRUE(m.deserialize(R"({"configuration": {"b": [1, 2], "a": "x"}})"));
    // The keys were given as b, a and come out as a, b, so the order in the source document is not
    // preserved. Array elements keep theirs.
    EXPECT_EQ(R"({"a":"x","b":[1,2]})", m.configuration.dump(-1));
    EXPECT_EQ(R"({"configuration":{"a":"x","b":[1,2]},"file":"","name":""})", m.serialize(-1));

    ASSERT_TRUE(m.deserialize(R"({"name": "n"})"));
    EXPECT_EQ("{}", m.configuration.dump(-1));      // emptied, still an object
    // An emptied object is left out just like null, so a reader of this text cannot tell which of
    // the two the module held.
    EXPECT_EQ(R"({"file":"","name":"n"})", m.serialize(-1));

    // Each row gives a value, whether the writer emits it and what clear leaves behind. Only null
    // and empty arrays or objects are left out, while "" and false are written because they are
    // values. Clearing resets the value within its kind: 2.5 becomes 0.0 and not 0, and null stays
    // null.
    const struct
    {
        const char* value;
        bool written;
        const char* afterClear;
    } kinds[] = {
        {"\"s\"", true, "\"\""}, {"\"\"", true, "\"\""}, {"7", true, "0"}, {"-7", true, "0"}, {"2.5", true, "0.0"},
        {"true", true, "false"}, {"false", true, "false"}, {"[1]", true, "[]"}, {"[]", false, "[]"}, {"{}", false, "{}"},
        {"null", false, "null"},
    };
    for (const auto& k : kinds)
    {
        SCOPED_TRACE(k.value);
        ExternalModule e;
        ASSERT_TRUE(e.deserialize((std::string(R"({"configuration": )") + k.value + "}").c_str()));
        EXPECT_EQ(json::parse(k.value), json::parse(e.configuration.dump()));
        // Name and file are empty in this module, so the word can appear in the text only as the
        // key itself.
        EXPECT_EQ(k.written, e.serialize(-1).find("configuration") != std::string::npos);
        e.clear();
        EXPECT_EQ(k.afterClear, e.configuration.dump());
    }

    m.name = "opus-ext";
    m.file = "/lib/x.so";
    // The configuration has to hold something here, since an empty one would not be written and
    // the round trip would pass over it.
    ASSERT_TRUE(m.configuration.parse(R"({"bitrate": 9600, "dtx": false})"));
    expectStableRoundTrip(m);
}

TEST(ExternalCodecDescriptor, Deserialize)
{
    ExternalCodecDescriptor d;
    // A new descriptor has a multiplier of 0, whereas a successful read without that key gives -1.
    // The 0 after the two refused texts thus proves that a failed read does not even apply the
    // defaults for absent keys.
    EXPECT_EQ(0, d.rtpTsMultiplier);
    EXPECT_FALSE(d.deserialize(""));
    EXPECT_FALSE(d.deserialize("{nope"));
    EXPECT_EQ(-1, d.rtpPayloadType);
    EXPECT_EQ(-1, d.samplingRate);
    EXPECT_EQ(-1, d.channels);
    EXPECT_EQ(0, d.rtpTsMultiplier);

    ASSERT_TRUE(d.deserialize(R"({"rtpPayloadType": 101})"));
    EXPECT_EQ(101, d.rtpPayloadType);
    EXPECT_EQ(-1, d.samplingRate);
    EXPECT_EQ(-1, d.channels);
    EXPECT_EQ(-1, d.rtpTsMultiplier);

    ASSERT_TRUE(d.deserialize(R"({"samplingRate": 8000, "channels": 1.5, "rtpTsMultiplier": true})"));
    // The payload type 101 from the previous document is reset to -1 because this one lacks the
    // key. The other values follow the usual integer rules: 1.5 is cut to 1 and true becomes 1.
    EXPECT_EQ(-1, d.rtpPayloadType);
    EXPECT_EQ(8000, d.samplingRate);
    EXPECT_EQ(1, d.channels);
    EXPECT_EQ(1, d.rtpTsMultiplier);

    // An array is proper JSON, so the call succeeds. No key is found in it and the rate of 8000
    // falls back to -1.
    ASSERT_TRUE(d.deserialize("[1]"));
    EXPECT_EQ(-1, d.samplingRate);
}

TEST(RtpMapEntry, ReaderAndWriter)
{
    runReadCases<RtpMapEntry>({
        {"empty", "{}", [](const RtpMapEntry& e) {
             EXPECT_EQ("", e.name);
             EXPECT_EQ(-1, e.sonvekType);
             EXPECT_EQ(-1, e.rtpPayloadType);
             // The value -1 is written out like any other number, not left out, so an entry that
             // was never set reads back the same.
             EXPECT_EQ(R"({"name":"","rtpPayloadType":-1,"sonvekType":-1})", e.serialize(-1));
         }},
        {"type as string", R"({"sonvekType": "3"})", [](const RtpMapEntry& e) { EXPECT_EQ(-1, e.sonvekType); }},
        {"type 3.9", R"({"sonvekType": 3.9, "rtpPayloadType": 0})", [](const RtpMapEntry& e) {
             // 3.9 is cut to 3. The payload type 0 is kept as a given value and is distinct from
             // the -1 of an absent key.
             EXPECT_EQ(3, e.sonvekType);
             EXPECT_EQ(0, e.rtpPayloadType);
         }},
    });
    RtpMapEntry e;
    e.name = "ctOpus8000";
    e.sonvekType = TxAudio::ctOpus8000;
    e.rtpPayloadType = 96;
    expectStableRoundTrip(e);
}

TEST(EnginePolicyTimelines, ReaderDerivesQuotasFromWhatWasReadBefore)
{
    // The defaults form a chain, which fixes the reading order: storage first, with a default of
    // 1024, then memory, which defaults to storage. After that, audio event memory defaults to
    // memory and disk to storage. Reading a quota before the one it depends on would give it an
    // outdated value.
    runReadCases<EnginePolicyTimelines>({
        {"empty object", "{}",
         [](const EnginePolicyTimelines& t) {
             EXPECT_TRUE(t.enabled);
             EXPECT_EQ("", t.storageRoot);
             EXPECT_EQ(1024, t.maxStorageMb);
             EXPECT_EQ(1024, t.maxMemMb);
             EXPECT_EQ(1024, t.maxAudioEventMemMb);
             EXPECT_EQ(1024, t.maxDiskMb);
             // 2592000 seconds are 30 days of 86400 seconds.
             EXPECT_EQ(2592000, t.maxEventAgeSecs);
             EXPECT_EQ(1000, t.maxEvents);
             EXPECT_EQ(1800, t.groomingIntervalSecs);
             EXPECT_EQ(5, t.autosaveIntervalSecs);
             EXPECT_EQ("", t.security.certificate);
             EXPECT_EQ("", t.security.key);
             EXPECT_FALSE(t.disableSigningAndVerification);
             EXPECT_FALSE(t.ephemeral);
         }},
        {"storage only", R"({"maxStorageMb": 200})",
         [](const EnginePolicyTimelines& t) {
             EXPECT_EQ(200, t.maxStorageMb);
             EXPECT_EQ(200, t.maxMemMb);
             EXPECT_EQ(200, t.maxAudioEventMemMb);
             EXPECT_EQ(200, t.maxDiskMb);
         }},
        {"storage and memory", R"({"maxStorageMb": 200, "maxMemMb": 50})",
         [](const EnginePolicyTimelines& t) {
             // Audio event memory follows the memory quota of 50, not the storage value of 200,
             // while disk still follows storage.
             EXPECT_EQ(50, t.maxAudioEventMemMb);
             EXPECT_EQ(200, t.maxDiskMb);
         }},
        {"memory only", R"({"maxMemMb": 64})",
         [](const EnginePolicyTimelines& t) {
             // Values pass down the chain but not up it: 64 for memory reaches the audio events
             // and leaves storage and disk at 1024.
             EXPECT_EQ(64, t.maxAudioEventMemMb);
             EXPECT_EQ(1024, t.maxStorageMb);
             EXPECT_EQ(1024, t.maxDiskMb);
         }},
        {"storage as string", R"({"maxStorageMb": "200", "maxMemMb": true})",
         [](const EnginePolicyTimelines& t) {
             // The derived quotas use what was accepted, not what was written in the document. The
             // string is refused, so storage and disk are 1024, while true becomes 1 for memory
             // and passes on to the audio events.
             EXPECT_EQ(1024, t.maxStorageMb);
             EXPECT_EQ(1, t.maxMemMb);
             EXPECT_EQ(1, t.maxAudioEventMemMb);
             EXPECT_EQ(1024, t.maxDiskMb);
         }},
        {"no lower bounds", R"({"maxEvents": 0, "groomingIntervalSecs": -5, "maxEventAgeSecs": -2.9})",
         [](const EnginePolicyTimelines& t) {
             // Zero and negative numbers are stored as given, so code that uses these members
             // cannot rely on the reader for a sensible range. The fraction -2.9 is cut towards
             // zero to -2.
             EXPECT_EQ(0, t.maxEvents);
             EXPECT_EQ(-5, t.groomingIntervalSecs);
             EXPECT_EQ(-2, t.maxEventAgeSecs);
         }},
        {"security and flags", R"({"security": {"certificate": "C", "key": "K"}, "ephemeral": 1, "enabled": false})",
         [](const EnginePolicyTimelines& t) {
             EXPECT_EQ("C", t.security.certificate);
             EXPECT_EQ("K", t.security.key);
             EXPECT_FALSE(t.ephemeral);
             EXPECT_FALSE(t.enabled);
         }},
    });
}

TEST(EnginePolicyTimelines, WriterLeavesOutStorageAndRoundTrips)
{
    EnginePolicyTimelines t;
    ASSERT_TRUE(t.deserialize(R"({"maxStorageMb": 200})"));
    json j = json::parse(t.serialize(-1));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    // The writer emits the three quotas but not maxStorageMb, so that key is missing from this
    // list on purpose.
    EXPECT_EQ((std::vector<std::string>{"autosaveIntervalSecs", "disableSigningAndVerification", "enabled", "ephemeral",
                                        "groomingIntervalSecs", "maxAudioEventMemMb", "maxDiskMb", "maxEventAgeSecs",
                                        "maxEvents", "maxMemMb", "security", "storageRoot"}),
              keys);
    EXPECT_EQ(200, j["maxMemMb"]);
    EXPECT_EQ(200, j["maxAudioEventMemMb"]);
    EXPECT_EQ(200, j["maxDiskMb"]);

    EnginePolicyTimelines back;
    ASSERT_TRUE(back.deserialize(t.serialize(-1).c_str()));
    // Storage falls back to 1024 because the text does not carry it. Memory and disk keep 200,
    // since they were written as numbers of their own and need no deriving.
    EXPECT_EQ(1024, back.maxStorageMb);
    EXPECT_EQ(200, back.maxMemMb);
    EXPECT_EQ(200, back.maxDiskMb);

    t.enabled = false;
    t.storageRoot = "/data/${node_id}/tl";
    // The three quotas differ from one another, so one that was derived instead of read would
    // show: audio event memory would come back as 1 and not 2. The storage value of 200 still held
    // here has no effect on the compared texts.
    t.maxMemMb = 1;
    t.maxAudioEventMemMb = 2;
    t.maxDiskMb = 3;
    t.maxEventAgeSecs = 4;
    t.maxEvents = 5;
    t.groomingIntervalSecs = 6;
    t.security.certificate = "@certstore://rts";
    t.security.key = "@certstore://rts";
    t.autosaveIntervalSecs = 7;
    t.disableSigningAndVerification = true;
    t.ephemeral = true;
    expectStableRoundTrip(t);
}
