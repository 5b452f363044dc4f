// Groups driven through the engine's own operations, in a namespace of the test's own joined to a
// second one by a veth pair (the engine's default NIC); events seen by a recording subscriber.

#include "EngineGroupDocuments.h"
#include "EngineTestSupport.h"
#include "EngineVethFixture.h"
#include "Group.h"
#include "Leaf.h"
#include "NetTestSupport.h"
#include "ProgramInNamespace.h"
#include "RecordingGroupSubscriber.h"
#include "ScopedThread.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

using nlohmann::json;

namespace
{
    using EngineTest::audioGroup;

    std::string pythonJsonCheck(const std::string& text, const std::string& dir)
    {
        const std::string fn = dir + "/detail.json";
        EngineTest::writeFile(fn, text);
        return commandOutput("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                             "print(d[\"groupConnectionDetail\"][\"connectionType\"], "
                             "d[\"groupConnectionDetail\"][\"asFailover\"])' " + fn + " 2>&1");
    }

    int64_t clockNs(clockid_t clock)
    {
        timespec t{};
        clock_gettime(clock, &t);
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    // Stops the engine from a thread that its queue runs ahead of, as on a loaded machine: the
    // queue's thread, a spinning thread and the stopping one, at idle priority, share one CPU. The
    // call comes while the queue is idle and right after a stretch of unbroken CPU of the stopping
    // thread, which leaves that thread far behind the other two: the queue's thread, woken by the
    // first task the stop posts, then runs whatever it can before the stopping thread takes its
    // next step. (After two seconds without such a moment the call is made anyway.)
    void stopWithTheQueueRunningAhead(Engine* engine)
    {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed))
            cpu++;
        ASSERT_LT(cpu, CPU_SETSIZE);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);

        TaskExecutor* queue = engine->getTaskExecutor();
        int pinned = -1;
        queue->submitAndWait("test", [&] { pinned = sched_setaffinity(0, sizeof(one), &one); });
        ASSERT_EQ(pinned, 0);
        std::atomic<bool> done{false};
        ScopedThread spinner([&] {
            sched_setaffinity(0, sizeof(one), &one);
            while (!done.load())
            {
            }
        }, [&] { done = true; });
        ScopedThread stopper([&] {
            sched_param idle{};
            sched_setaffinity(0, sizeof(one), &one);
            sched_setscheduler(0, SCHED_IDLE, &idle);
            const int64_t giveUp = clockNs(CLOCK_MONOTONIC) + 2000000000;
            for (;;)
            {
                const int64_t cpu0 = clockNs(CLOCK_THREAD_CPUTIME_ID), wall0 = clockNs(CLOCK_MONOTONIC);
                while (clockNs(CLOCK_THREAD_CPUTIME_ID) - cpu0 < 200000)
                {
                }
                const int64_t wall = clockNs(CLOCK_MONOTONIC);
                if ((wall - wall0 < 300000 && queue->isIdle()) || wall > giveUp)
                    break;
            }
            engine->stop();
        });
        stopper.join();
        done = true;
        spinner.join();
    }

    void makeCertificate(const std::string& dir, std::string* cert, std::string* key)
    {
        const std::string c = dir + "/c.pem", k = dir + "/k.pem";
        EngineTest::run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + k +
                        " -out " + c + " -subj /CN=group-test -days 2 >/dev/null 2>&1");
        *cert = EngineTest::readFile(c);
        *key = EngineTest::readFile(k);
    }
}

class EngineGroupTest : public EngineTest::VethEngineFixture<RecordingGroupSubscriber>
{
protected:
    EngineGroupTest() : VethEngineFixture("10.77.0.1/24", "10.77.0.2/24") {}

    void startEngine(json policyExtra = json::object())
    {
        json policy = vethPolicy();
        policy.merge_patch(policyExtra);
        ASSERT_NO_FATAL_FAILURE(startWith(policy));
    }

    void stopEngine() { EngineTest::haltEngine(engine); }

    // Waits longer than the usual creation, and for a further creation of the same id.
    bool create(const json& doc)
    {
        const std::string id = doc.value("id", "");
        const size_t before = rec.count("GroupCreated", id);
        engine->createGroup(doc.dump().c_str());
        return rec.waitFor("GroupCreated", id, before + 1, std::chrono::milliseconds(10000));
    }

    bool groupInMaddr(const std::string& address)
    {
        return commandOutput("ip -n " + nsA.name() + " maddr show dev " + veth->nameA()).find(address) !=
               std::string::npos;
    }

};

TEST_F(EngineGroupTest, CreationAnswersWithTheStatusOfEachRefusal)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());

    ASSERT_TRUE(create(audioGroup("g-ok", "239.7.1.1", 30001)));
    json created = json::parse(rec.jsonOf("GroupCreated", "g-ok"));
    EXPECT_EQ(created, json::parse(R"({"groupCreationDetail":{"id":"g-ok","status":1}})"));

    json both = audioGroup("g-kx", "239.7.1.2", 30002);
    both["kestrixs"] = json::array({{{"host", {{"address", "127.0.0.1"}, {"port", 7443}}}}});
    both["kestrixCluster"] = {{"kestrixs", both["kestrixs"]}};
    json unknownInput = audioGroup("g-hw", "239.7.1.3", 30003);
    unknownInput["audio"]["inputHardwareId"] = "no-such-device";
    json badEncoder = audioGroup("g-enc", "239.7.1.4", 30004);
    badEncoder["txAudio"]["encoder"] = 50;   // MELPe: in the codec map, not on this platform
    json longPassword = audioGroup("g-513", "239.7.1.5", 30005);
    longPassword["cryptoPassword"] = std::string(513, 'a');
    json oddPassword = audioGroup("g-bad-hex", "239.7.1.6", 30006);
    oddPassword["cryptoPassword"] = "abcz";

    json noTxAudio = audioGroup("g-no-tx", "239.7.1.8", 30008);
    noTxAudio.erase("txAudio");
    // Its sockets could not be opened on these: refused at once rather than failing once joined.
    json octet = audioGroup("g-octet", "239.7.1.444", 30010);
    json space = audioGroup("g-space", "239.7.1.11", 30011);
    space["tx"]["address"] = "239.7.1.11 ";
    // Each refusal is one error line that names the group and says why.
    const std::string failed = "createGroup/failed configuration: ";
    struct Case
    {
        std::string text;
        std::string id;
        int status;
        std::string line;
    } cases[] = {
        {"", "", -1, failed + "the document is empty"},
        {"{\"id\":\"g-x\",", "", -5, failed + "cannot deserialize group object"},
        {audioGroup("g-ok", "239.7.1.9", 30009).dump(), "g-ok", -3, failed + "group 'g-ok': a group of that id exists already"},
        {both.dump(), "g-kx", -2, failed + "group 'g-kx': cannot have kestrixs and kestrixCluster"},
        {unknownInput.dump(), "g-hw", -12,
         failed + "group 'g-hw': audio input device not found in registry: 'no-such-device'"},
        {badEncoder.dump(), "g-enc", -9, failed + "group 'g-enc': encoder 50 is not supported on this platform"},
        {noTxAudio.dump(), "g-no-tx", -9, failed + "group 'g-no-tx': encoder 0 is not supported on this platform"},
        {longPassword.dump(), "g-513", -6, failed + "group 'g-513': its configuration was refused with status -6"},
        {oddPassword.dump(), "g-bad-hex", -6, failed + "group 'g-bad-hex': its configuration was refused with status -6"},
        {octet.dump(), "g-octet", -4, failed + "group 'g-octet': \"rx.address\" is '239.7.1.444', which is no IP "
         "address; \"tx.address\" is '239.7.1.444', which is no IP address"},
        {space.dump(), "g-space", -4, failed + "group 'g-space': \"tx.address\" is '239.7.1.11 ', which is no IP address"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const size_t before = rec.count("GroupCreateFailed", c.id);
        const size_t linesBefore = log.count(ILogger::error, failed);
        engine->createGroup(c.text.c_str());
        ASSERT_TRUE(rec.waitFor("GroupCreateFailed", c.id, before + 1));
        json d = json::parse(rec.jsonOf("GroupCreateFailed", c.id, before));
        EXPECT_EQ(d["groupCreationDetail"]["status"], c.status);
        EXPECT_EQ(d["groupCreationDetail"].value("id", ""), c.id);
        EXPECT_TRUE(log.contains(ILogger::error, c.line)) << c.line;
        EXPECT_EQ(linesBefore + 1, log.count(ILogger::error, failed));
    }

    // Asked beforehand, the engine answers with the same lines and makes nothing. A group of an id
    // that is made already is no refusal there (a service deletes it before making it again), and the
    // group's own configuration step is not run.
    std::vector<std::string> texts;
    std::vector<std::string> expected;
    for (const Case& c : cases)
    {
        texts.push_back(c.text);
        expected.push_back(c.status == -3 || c.status == -6 ? "" : c.line);
    }
    std::vector<std::string> groupRefusals;
    std::vector<std::string> bridgeRefusals;
    const size_t failedBefore = rec.count("GroupCreateFailed", "g-enc");
    ASSERT_TRUE(engine->creationRefusals(texts, {}, &groupRefusals, &bridgeRefusals));
    EXPECT_EQ(expected, groupRefusals);
    EXPECT_TRUE(bridgeRefusals.empty());
    onEngineQueue([&] { EXPECT_EQ(engine->getGroup("g-no-tx"), nullptr); });
    EXPECT_EQ(failedBefore, rec.count("GroupCreateFailed", "g-enc"));

    json maxPassword = audioGroup("g-512", "239.7.1.7", 30007);
    maxPassword["cryptoPassword"] = std::string(512, 'b');
    EXPECT_TRUE(create(maxPassword));

    // The registered group is untouched by the refused copy of its id, and numbers keep counting.
    onEngineQueue([&] {
        Group* g = engine->getGroup("g-ok");
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->getNumericId(), 1u);
        EXPECT_EQ(EngineTestAccess::groups(*engine).find(g->getNumericId()), g);
        EXPECT_EQ(std::string(g->getConfiguration().rx.address), "239.7.1.1");
        EXPECT_EQ(engine->getGroup("g-513"), nullptr);
    });
    // The argument logger never shows the password.
    EXPECT_FALSE(log.contains(std::string(512, 'b')));
}

TEST_F(EngineGroupTest, JoinLeaveAndDeleteReportInOrder)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_TRUE(create(audioGroup("g1", "239.7.2.1", 30101)));

    engine->joinGroup("g1");
    ASSERT_TRUE(rec.waitFor("GroupConnected", "g1"));
    EXPECT_EQ(rec.namesFor("g1"), (std::vector<std::string>{"GroupCreated", "GroupJoined", "GroupConnected"}));
    EXPECT_EQ(pythonJsonCheck(rec.jsonOf("GroupConnected", "g1"), dir.path()), "1 False\n");
    EXPECT_TRUE(groupInMaddr("239.7.2.1"));

    // A second join repeats nothing to the application (its repeated joined event has run before
    // the leave is asked for).
    engine->joinGroup("g1");
    onEngineQueue([] {});
    onEngineQueue([] {});
    EXPECT_EQ(rec.count("GroupJoined", "g1"), 1u);
    engine->leaveGroup("g1");
    ASSERT_TRUE(rec.waitFor("GroupDisconnected", "g1"));
    onEngineQueue([] {});
    EXPECT_EQ(rec.count("GroupJoined", "g1"), 1u);
    EXPECT_EQ(rec.count("GroupLeft", "g1"), 1u);
    std::vector<std::string> names = rec.namesFor("g1");
    ASSERT_GE(names.size(), 5u);
    EXPECT_EQ(names[3], "GroupLeft");
    EXPECT_EQ(names[4], "GroupDisconnected");
    EXPECT_TRUE(eventually([&] { return !groupInMaddr("239.7.2.1"); }));
    // The closed sockets' own notices have run by now: the leave was reported once.
    onEngineQueue([] {});
    EXPECT_EQ(rec.count("GroupDisconnected", "g1"), 1u);

    // Leaving again reports no second left.
    engine->leaveGroup("g1");
    onEngineQueue([] {});
    onEngineQueue([] {});
    EXPECT_EQ(rec.count("GroupLeft", "g1"), 1u);

    engine->joinGroup("g1");
    ASSERT_TRUE(rec.waitFor("GroupConnected", "g1", 2));
    const size_t mark = rec.namesFor("g1").size();
    engine->deleteGroup("g1");
    ASSERT_TRUE(rec.waitFor("GroupDeleted", "g1"));
    onEngineQueue([] {});
    names = rec.namesFor("g1");
    ASSERT_EQ(names.size(), mark + 3);
    EXPECT_EQ(std::vector<std::string>(names.begin() + mark, names.end()),
              (std::vector<std::string>{"GroupLeft", "GroupDisconnected", "GroupDeleted"}));

    engine->joinGroup("nobody");
    EXPECT_TRUE(rec.waitFor("GroupJoinFailed", "nobody"));
    // Deleting an unknown id says nothing.
    engine->deleteGroup("nobody");
    onEngineQueue([] {});
    EXPECT_EQ(rec.namesFor("nobody"), (std::vector<std::string>{"GroupJoinFailed"}));
}

// A group whose interface the engine cannot use says why in its connect-failed detail, each retry.
TEST_F(EngineGroupTest, AConnectFailureNamesItsReason)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    json doc = audioGroup("g-nic", "239.7.2.9", 30109);
    doc["interfaceName"] = "sv-absent0";
    ASSERT_TRUE(create(doc));
    engine->joinGroup("g-nic");
    ASSERT_TRUE(rec.waitFor("GroupConnectFailed", "g-nic"));
    const json d = json::parse(rec.jsonOf("GroupConnectFailed", "g-nic"))["groupConnectionDetail"];
    EXPECT_EQ(d["reason"], "the interface is not in the host's interface list or has no address of the group's "
                           "family (interface 'sv-absent0', IPv4)");
    EXPECT_EQ(rec.count("GroupConnected", "g-nic"), 0u);
}

// A group whose application transport is the blackhole, in any letter case (the bridge service names
// it in capitals), joins and opens nothing: no transport is looked for, and it never connects.
TEST_F(EngineGroupTest, TheBlackholeInAnyLetterCaseOpensNothing)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    json doc = audioGroup("g-void", "239.7.2.10", 30110);
    doc["appTransport"] = {{"enabled", true}, {"id", "BLACKHOLE"}};
    ASSERT_TRUE(create(doc));
    engine->joinGroup("g-void");
    ASSERT_TRUE(rec.waitFor("GroupJoined", "g-void"));
    onEngineQueue([] {});
    EXPECT_FALSE(log.contains("cannot create direct datagram socket connection"));
    EXPECT_FALSE(groupInMaddr("239.7.2.10"));
    EXPECT_EQ(rec.count("GroupConnected", "g-void") + rec.count("GroupConnectFailed", "g-void"), 0u);
}

TEST_F(EngineGroupTest, ReconfigurationReportsItsRefusals)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    json presence = {{"id", "p1"}, {"type", 2}, {"rx", {{"address", "239.7.3.1"}, {"port", 30201}}},
                     {"tx", {{"address", "239.7.3.1"}, {"port", 30201}}}};
    ASSERT_TRUE(create(presence));

    struct Case
    {
        std::string id;
        std::string text;
        int status;
    } cases[] = {
        {"nobody", "{not json", -3},
        {"nobody", R"({"id":"nobody","type":1})", -6},
        {"p1", R"({"id":"p1","type":2,"audio":{"outputId":0}})", -9},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const size_t before = rec.count("GroupReconfigurationFailed", c.id);
        engine->reconfigureGroup(c.id.c_str(), c.text.c_str());
        ASSERT_TRUE(rec.waitFor("GroupReconfigurationFailed", c.id, before + 1));
        json d = json::parse(rec.jsonOf("GroupReconfigurationFailed", c.id, before));
        EXPECT_EQ(d["groupReconfigurationDetail"]["status"], c.status);
    }

    // Both device ids negative: nothing to change, and that is a success.
    engine->reconfigureGroup("p1", R"({"id":"p1","type":2,"audio":{"inputId":-1,"outputId":-1}})");
    EXPECT_TRUE(rec.waitFor("GroupReconfigured", "p1"));
}

TEST_F(EngineGroupTest, ReceiveCaptureLandsInTheGroupsCaptureDirectory)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    json doc = audioGroup("cap1", "239.7.4.1", 30301);
    doc["rxCapture"] = {{"enabled", true}, {"filePrefix", "a-"}};
    ASSERT_TRUE(create(doc));
    engine->joinGroup("cap1");
    ASSERT_TRUE(rec.waitFor("GroupConnected", "cap1"));

    const std::string file = dir.path() + "/capture/cap1/a-rx.pcap";
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/capture/cap1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Datagrams from the other host reach the group until the capture has some.
    std::atomic<bool> stopSending{false};
    ScopedThread sender(nsB.thread([&] {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(30301);
        inet_pton(AF_INET, "239.7.4.1", &to.sin_addr);
        const char payload[] = "capture me";
        while (!stopSending.load())
        {
            sendto(s, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        close(s);
    }), [&] { stopSending = true; });
    EXPECT_TRUE(eventually([&] { return stat(file.c_str(), &st) == 0 && st.st_size > 24 + 16 + 42; }));
    stopSending = true;
    sender.join();

    engine->leaveGroup("cap1");
    ASSERT_TRUE(rec.waitFor("GroupLeft", "cap1"));
    onEngineQueue([] {});
    const std::string info = commandOutput("capinfos -c -M " + file + " 2>&1");
    const size_t at = info.find("Number of packets:");
    ASSERT_NE(at, std::string::npos) << info;
    EXPECT_GT(std::stol(info.substr(at + strlen("Number of packets:"))), 0) << info;

    // Ids and prefixes that would leave the capture directory are refused, and no file appears.
    struct Case
    {
        std::string id;
        std::string prefix;
    } cases[] = {{"..up", ""}, {".hidden", ""}, {"a\\b", ""}, {"cap2", "../"}, {"cap3", "x\x01"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id + "|" + c.prefix);
        json bad = audioGroup(c.id, "239.7.4.2", 30302);
        bad["rxCapture"] = {{"enabled", true}, {"filePrefix", c.prefix}};
        ASSERT_TRUE(create(bad));
        engine->joinGroup(c.id.c_str());
        ASSERT_TRUE(rec.waitFor("GroupJoined", c.id));
        engine->deleteGroup(c.id.c_str());
        ASSERT_TRUE(rec.waitFor("GroupDeleted", c.id));
    }
    EXPECT_EQ(commandOutput("find " + dir.path() + " -name '*rx.pcap' | wc -l"), "1\n");
    EXPECT_TRUE(log.contains("capture refused") || log.contains("cannot open rx packet capture file"));
}

TEST_F(EngineGroupTest, GroupsOfOneRelayShareALinkAndFailOverToMulticast)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    const int port = freeLoopbackPort();
    json kx = json::array({{{"host", {{"address", "127.0.0.1"}, {"port", port}}}}});

    json a = audioGroup("kx-a", "239.7.5.1", 30401);
    a["kestrixs"] = kx;
    a["enableMulticastFailover"] = true;
    a["multicastFailoverSecs"] = 1;
    json b = audioGroup("kx-b", "239.7.5.2", 30402);
    b["kestrixs"] = kx;
    ASSERT_TRUE(create(a));
    ASSERT_TRUE(create(b));
    onEngineQueue([&] {
        RelayLinks::LeafList_t& leaves = EngineTestAccess::leaves(*engine);
        ASSERT_EQ(leaves.size(), 1u);
        EXPECT_EQ(leaves.front()->refCount, 2);
    });

    // Nobody listens on the relay's port: after the failover time the direct link comes up.
    engine->joinGroup("kx-a");
    ASSERT_TRUE(rec.waitFor("GroupConnected", "kx-a"));
    EXPECT_EQ(pythonJsonCheck(rec.jsonOf("GroupConnected", "kx-a"), dir.path()), "1 True\n");
    EXPECT_TRUE(groupInMaddr("239.7.5.1"));
    onEngineQueue([&] { EXPECT_EQ(EngineTestAccess::leaves(*engine).front()->useCount, 1); });

    // A relay outage reported again while the failover link is up: the next failover replaces
    // that link instead of leaving its sockets running.
    onEngineQueue([&] {
        Group* g = engine->getGroup("kx-a");
        Leaf* l = EngineTestAccess::leaves(*engine).front().get();
        g->onStreamDisconnected(l, 1, IStreamNotifications::drNoLink);
    });
    ASSERT_TRUE(rec.waitFor("GroupConnected", "kx-a", 2));
    EXPECT_EQ(pythonJsonCheck(rec.jsonOf("GroupConnected", "kx-a", 1), dir.path()), "1 True\n");

    engine->deleteGroup("kx-a");
    ASSERT_TRUE(rec.waitFor("GroupDeleted", "kx-a"));
    onEngineQueue([&] {
        ASSERT_EQ(EngineTestAccess::leaves(*engine).size(), 1u);
        EXPECT_EQ(EngineTestAccess::leaves(*engine).front()->refCount, 1);
    });
    engine->deleteGroup("kx-b");
    ASSERT_TRUE(rec.waitFor("GroupDeleted", "kx-b"));
    onEngineQueue([&] { EXPECT_TRUE(EngineTestAccess::leaves(*engine).empty()); });
}

// A policy whose key cannot be used (its file gone, protected by a pass phrase, the key of another
// certificate) keeps its CA list for the relay links: the group's link reaches a relay that asks
// for no certificate, and each dial to one that demands a certificate says the link had none to
// present, naming the setting and the cause.
TEST_F(EngineGroupTest, AnUnusablePolicyKeyLeavesTheCaInUseAndIsNamedOnEachDial)
{
    const std::string d = dir.path();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    ASSERT_EQ(0, EngineTest::run("cd '" + d + "' && exec >openssl.log 2>&1 && openssl req -x509" + ec +
                                 "-keyout ca.key -out ca.pem -days 2 -subj /CN=ca -addext basicConstraints=critical,CA:TRUE"
                                 " -addext keyUsage=critical,keyCertSign && for n in relay client; do openssl req" + ec +
                                 "-keyout $n.key -out $n.csr -subj /CN=$n && printf 'subjectAltName=IP:127.0.0.1\\n' >$n.ext"
                                 " && openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                                 " -out $n.pem -extfile $n.ext || exit 1; done"
                                 " && openssl pkey -in client.key -aes256 -passout pass:secret -out client-enc.key"));
    struct
    {
        const char* name;
        std::string key;
        std::string why;    // what the engine says of it when the policy is set, and on every dial
    } keys[] = {{"key file gone", "@file://" + d + "/gone.key",
                 "security.certificate.key cannot be used: cannot read '" + d + "/gone.key': No such file or directory"},
                {"key protected by a pass phrase", "@file://" + d + "/client-enc.key",
                 "security.certificate.key cannot be used: '@file://" + d +
                     "/client-enc.key' holds a private key protected by a pass phrase"},
                {"key of another certificate", "@file://" + d + "/relay.key",
                 "security.certificate.key does not go with security.certificate.certificate: "
                 "SSL_CTX_use_PrivateKey() failed"}};
    struct
    {
        const char* name;
        const char* serverArgs;
        bool demands;
    } relays[] = {{"relay that asks for no certificate", "", false},
                  {"relay that demands a certificate", " -Verify 1 -verify_return_error", true}};
    int n = 0;
    for (const auto& k : keys)
    {
        SCOPED_TRACE(k.name);
        log.clear();
        stopEngine();
        json policy = vethPolicy();
        policy["security"] = {{"certificate", {{"certificate", "@file://" + d + "/client.pem"}, {"key", k.key}}},
                              {"caCertificates", json::array({"@file://" + d + "/ca.pem"})}};
        ASSERT_NO_FATAL_FAILURE(startEngine(policy));
        EXPECT_EQ(1u, log.count(ILogger::error, k.why)) << log.tail(20);

        for (const auto& c : relays)
        {
            SCOPED_TRACE(c.name);
            const int port = freeLoopbackPort();
            // The server's input stays open: at its end it would close every connection.
            ProgramInNamespace server(nsA, {"/bin/sh", "-c", "sleep 3600 | exec openssl s_server -accept 127.0.0.1:" +
                                                                 std::to_string(port) + " -cert " + d + "/relay.pem -key " + d +
                                                                 "/relay.key -CAfile " + d + "/ca.pem" + c.serverArgs},
                                      d + "/s_server-" + std::to_string(port) + ".log");
            ASSERT_TRUE(server.waitForLog("ACCEPT"));
            const std::string id = "kx-key-" + std::to_string(++n);
            json g = audioGroup(id.c_str(), "239.7.5.9", 30409 + n);
            g["kestrixs"] = json::array({{{"host", {{"address", "127.0.0.1"}, {"port", port}}}}});
            ASSERT_TRUE(create(g));
            engine->joinGroup(id.c_str());

            const std::string target = "tcp://127.0.0.1:" + std::to_string(port);
            const std::string dialing = "dialing " + target + " without a certificate: " + k.why;
            if (!c.demands)
            {
                EXPECT_TRUE(eventually([&] { return log.contains("connected to " + target); }, 20000)) << log.tail(30);
                EXPECT_GE(log.count(ILogger::warning, dialing), 1u) << log.tail(30);
            }
            else
            {
                const std::string refused = "the relay refused this link for " + target +
                                            ": tlsv13 alert certificate required; this link had no certificate to present (" +
                                            k.why + ")";
                EXPECT_TRUE(eventually([&] { return log.count(ILogger::error, refused) >= 2; }, 20000)) << log.tail(30);
                EXPECT_GE(log.count(ILogger::warning, dialing), 2u) << log.tail(30);
                EXPECT_EQ(0u, log.count("connected to " + target)) << log.tail(30);
            }
            EXPECT_EQ(0u, log.count("verification: ")) << log.tail(30);
            engine->deleteGroup(id.c_str());
            ASSERT_TRUE(rec.waitFor("GroupDeleted", id));
        }
    }
}

TEST_F(EngineGroupTest, SamePasswordCertificateAndKeyGiveTheSameIvTable)
{
    std::string cert, key;
    makeCertificate(dir.path(), &cert, &key);
    ASSERT_FALSE(cert.empty());
    ASSERT_NO_FATAL_FAILURE(
        startEngine({{"security", {{"certificate", {{"certificate", cert}, {"key", key}}}}}}));

    const std::string password(64, 'c');
    json a = audioGroup("lb-a", "239.7.6.1", 30501);
    json b = audioGroup("lb-b", "239.7.6.2", 30502);
    json other = audioGroup("lb-other", "239.7.6.3", 30503);
    for (json* d : {&a, &b, &other})
    {
        (*d)["lbCrypto"] = true;
        (*d)["cryptoPassword"] = password;
    }
    other["cryptoPassword"] = std::string(64, 'd');
    ASSERT_TRUE(create(a));
    ASSERT_TRUE(create(b));
    ASSERT_TRUE(create(other));

    onEngineQueue([&] {
        const std::vector<uint8_t>& ta = engine->getGroup("lb-a")->getCryptoIvTable();
        const std::vector<uint8_t>& tb = engine->getGroup("lb-b")->getCryptoIvTable();
        const std::vector<uint8_t>& to = engine->getGroup("lb-other")->getCryptoIvTable();
        EXPECT_GE(ta.size(), 8192u);
        EXPECT_LE(ta.size(), 9212u);
        EXPECT_EQ(ta, tb);
        EXPECT_NE(ta, to);
    });
}

TEST_F(EngineGroupTest, IgnoredSourcesGetTheirWireForms)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    const std::string nodeId = "{6f1c8e2a-3b4d-4c5e-9f60-718293a4b5c6}";
    json doc = audioGroup("ign", "239.7.7.1", 30601);
    doc["ignoreSources"] = json::array({{{"nodeId", nodeId}},
                                        {{"alias", "bob"}},
                                        {{"alias", "a-very-long-alias-text"}},
                                        {{"nodeId", "not-a-guid"}}});
    ASSERT_TRUE(create(doc));

    // The node id's bytes as Python's uuid module reads the text.
    std::string hex = commandOutput("python3 -c 'import uuid,sys; print(uuid.UUID(sys.argv[1]).hex)' '" + nodeId + "'");
    ASSERT_EQ(hex.size(), 33u);
    onEngineQueue([&] {
        const auto& src = engine->getGroup("ign")->getConfiguration().ignoreSources;
        ASSERT_EQ(src.size(), 4u);
        std::string got;
        char b[3];
        for (uint8_t v : src[0]._internal_binary_nodeId)
        {
            snprintf(b, sizeof(b), "%02x", v);
            got += b;
        }
        EXPECT_EQ(got + "\n", hex);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(src[1]._internal_binary_alias), 16), "bob             ");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(src[2]._internal_binary_alias), 16), "a-very-long-alia");
        EXPECT_EQ(std::string(16, '\0'), std::string(reinterpret_cast<const char*>(src[3]._internal_binary_nodeId), 16));
    });
}

TEST_F(EngineGroupTest, StopLeavesAndDeletesEveryGroupWhilePacketsStillArrive)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    for (const char* id : {"s1", "s2"})
    {
        ASSERT_TRUE(create(audioGroup(id, "239.7.8.1", 30701)));
        engine->joinGroup(id);
        ASSERT_TRUE(rec.waitFor("GroupConnected", id));
    }

    std::atomic<bool> stopSending{false};
    ScopedThread sender(nsB.thread([&] {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(30701);
        inet_pton(AF_INET, "239.7.8.1", &to.sin_addr);
        const char payload[200] = {};
        while (!stopSending.load())
        {
            sendto(s, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        close(s);
    }), [&] { stopSending = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    engine->deleteGroup("s1");
    ASSERT_TRUE(rec.waitFor("GroupDeleted", "s1"));
    // Whatever the group tasks of the stop make the groups raise is dropped once they are deleted,
    // even when the engine's queue begins them before the stopping thread has queued them all.
    ASSERT_NO_FATAL_FAILURE(stopWithTheQueueRunningAhead(engine));
    stopEngine();
    stopSending = true;
    sender.join();

    for (const char* id : {"s1", "s2"})
    {
        SCOPED_TRACE(id);
        std::vector<std::string> names = rec.namesFor(id);
        ASSERT_GE(names.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
                  (std::vector<std::string>{"GroupLeft", "GroupDisconnected", "GroupDeleted"}));
    }
}
