// Bridges through the engine's own operations, on lo: the wiring of every group's targets, the
// deletion of a bridged group while bridged audio flows, a raw-mode target's error lines, the raw
// payload a group hands to a bridge, and the talker list when the wiring changes under a live talker.

#include "Bridge.h"
#include "CapturingLogger.h"
#include "EngineGroupDocuments.h"
#include "EngineTestSupport.h"
#include "Group.h"
#include "IBridgeNotifications.h"
#include "RecordingGroupSubscriber.h"
#include "ReferencedBuffer.h"
#include "ScopedThread.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

using nlohmann::json;

namespace
{
    class BridgeEvents : public IBridgeNotifications
    {
    public:
        void onBridgeCreated(const char* id, const char*) override { add("created:" + std::string(id)); }
        void onBridgeCreateFailed(const char* id, const char* x) override
        {
            add("failed:" + std::string(id) + ":" + std::to_string(json::parse(x)["bridgeCreationDetail"]["status"].get<int>()));
        }
        void onBridgeDeleted(const char* id, const char*) override { add("deleted:" + std::string(id)); }

        std::vector<std::string> all()
        {
            std::lock_guard<std::mutex> g(_m);
            return _e;
        }

        void clear()
        {
            std::lock_guard<std::mutex> g(_m);
            _e.clear();
        }

    private:
        void add(const std::string& s)
        {
            std::lock_guard<std::mutex> g(_m);
            _e.push_back(s);
        }
        std::mutex _m;
        std::vector<std::string> _e;
    };

    json groupWithMode(const std::string& id, int port, int mode)
    {
        json g = EngineTest::audioGroup(id, "239.7.9.1", port);
        g["bridgeTargetOutputDetail"] = {{"mode", mode}};
        return g;
    }

    // A plain socket on lo joined to the groups' address and bound to one port, as another host's
    // receiver of that group would be.
    class GroupListener
    {
    public:
        explicit GroupListener(int port)
        {
            _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            int one = 1;
            ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = inet_addr("239.7.9.1");
            ip_mreq m{};
            m.imr_multiaddr.s_addr = inet_addr("239.7.9.1");
            m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
            timeval tv{10, 0};
            _ok = ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                  ::setsockopt(_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0 &&
                  ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
        }
        ~GroupListener() { ::close(_fd); }
        GroupListener(const GroupListener&) = delete;
        GroupListener& operator=(const GroupListener&) = delete;

        bool ok() const { return _ok; }

        // The next datagram that holds marker (empty after the hang guard).
        std::string receive(const std::string& marker)
        {
            char buf[2048];
            for (;;)
            {
                const ssize_t n = ::recv(_fd, buf, sizeof(buf), 0);
                if (n < 0)
                    return {};
                std::string d(buf, static_cast<size_t>(n));
                if (d.find(marker) != std::string::npos)
                    return d;
            }
        }

        // Whether any datagram is waiting now.
        bool pending()
        {
            char c;
            return ::recv(_fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
        }

    private:
        int _fd = -1;
        bool _ok = false;
    };

    // Keeps the talker list texts the engine reports, null lists as empty texts.
    class TalkerListRecorder : public RecordingGroupSubscriber
    {
    public:
        void onGroupRxSpeakersChanged(const char* id, const char* talkers, const char* extra) override
        {
            {
                std::lock_guard<std::mutex> g(_m);
                _lists.push_back({id, talkers != nullptr ? talkers : ""});
            }
            RecordingGroupSubscriber::onGroupRxSpeakersChanged(id, talkers, extra);
        }

        // The lists reported for one group, in order.
        std::vector<std::string> lists(const std::string& id)
        {
            std::lock_guard<std::mutex> g(_m);
            std::vector<std::string> v;
            for (const auto& l : _lists)
                if (l.first == id)
                    v.push_back(l.second);
            return v;
        }

    private:
        std::mutex _m;
        std::vector<std::pair<std::string, std::string>> _lists;
    };

    constexpr int BOM_RAW = 0;
    constexpr int BOM_MULTISTREAM = 1;
    constexpr int BOM_MIXED = 2;
}

class EngineBridgeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        json policy = EngineTest::enginePolicy(dir.path(), "lo");
        policy["audio"] = {{"hardwareEnabled", false}, {"internalRate", 16000}, {"internalChannels", 1}};
        engine = EngineTest::launchEngine(policy, &rec, [this](Engine& e) { e.setBridgeNotificationSubscriber(&bridges); });
        ASSERT_NE(engine, nullptr);
    }

    void TearDown() override { EngineTest::haltEngine(engine); }

    void drain()
    {
        engine->getTaskExecutor()->submitAndWait("test", [] {});
    }

    void onEngineQueue(const std::function<void()>& fn)
    {
        engine->getTaskExecutor()->submitAndWait("test", fn);
    }

    void create(const json& doc)
    {
        const std::string id = doc.value("id", "");
        engine->createGroup(doc.dump().c_str());
        ASSERT_TRUE(rec.waitFor("GroupCreated", id, 1, std::chrono::milliseconds(10000))) << id;
    }

    std::vector<std::string> targetsOf(const std::string& id)
    {
        std::vector<std::string> v;
        onEngineQueue([&] {
            Group* g = engine->getGroup(id.c_str());
            if (g != nullptr)
                for (Group* t : g->getBridgingTargets())
                    v.push_back(t->getId());
        });
        return v;
    }

    // What the capture task of a source group does with one polled block of a talker.
    void offerBlock(const std::string& sourceId, uint32_t ssrc, double phase)
    {
        engine->getTaskExecutor()->submit("offer", [this, sourceId, ssrc, phase] {
            Group* src = engine->getGroup(sourceId.c_str());
            if (src == nullptr)
                return;
            int16_t samples[320];
            for (int i = 0; i < 320; i++)
                samples[i] = static_cast<int16_t>(8000 * std::sin(phase + i * 2 * M_PI * 700 / 16000));
            RefPtr<ReferencedBuffer> rb =
                RefPtr<ReferencedBuffer>::adopt(engine->allocateInputAudioReferencedBuffer(samples, 320));
            if (!rb)
                return;
            for (Group* t : src->getBridgingTargets())
                t->queueToTransmitter(src->getNumericId(), ssrc, nullptr, rb.get());
        });
    }

    CapturingLogger log;
    EngineTest::TempDir dir;
    TalkerListRecorder rec;
    BridgeEvents bridges;
    Engine* engine = nullptr;
};

// Bridges a-b and c-d joined by b-c: every group reaches the three others, those sharing a bridge
// first. A bridge naming a group in other letter case wires it; an exact id wins over a case-only
// match. Deleting a group takes it out of every list.
TEST_F(EngineBridgeTest, WiringReachesEveryConnectedGroupAndForgetsADeletedOne)
{
    int port = 33100;
    for (const char* id : {"A", "B", "C", "D", "x", "X", "y"})
        ASSERT_NO_FATAL_FAILURE(create(groupWithMode(id, port += 2, BOM_MULTISTREAM)));

    engine->createBridge(R"({"id":"ab","groups":["A","B"]})");
    engine->createBridge(R"({"id":"cd","groups":["C","D"]})");
    engine->createBridge(R"({"id":"bc","groups":["b","C"]})");
    engine->createBridge(R"({"id":"xy","groups":["x","Y"]})");
    drain();
    EXPECT_EQ((std::vector<std::string>{"created:ab", "created:cd", "created:bc", "created:xy"}), bridges.all());

    EXPECT_EQ((std::vector<std::string>{"B", "C", "D"}), targetsOf("A"));
    EXPECT_EQ((std::vector<std::string>{"A", "C", "D"}), targetsOf("B"));
    EXPECT_EQ((std::vector<std::string>{"B", "D", "A"}), targetsOf("C"));
    EXPECT_EQ((std::vector<std::string>{"C", "B", "A"}), targetsOf("D"));
    EXPECT_EQ((std::vector<std::string>{"y"}), targetsOf("x"));
    EXPECT_TRUE(targetsOf("X").empty());

    engine->deleteGroup("C");
    drain();
    EXPECT_EQ((std::vector<std::string>{"B"}), targetsOf("A"));
    EXPECT_EQ((std::vector<std::string>{"A"}), targetsOf("B"));
    EXPECT_TRUE(targetsOf("D").empty());

    // The group comes back: the bridges still name it.
    ASSERT_NO_FATAL_FAILURE(create(groupWithMode("C", 33190, BOM_MULTISTREAM)));
    EXPECT_EQ((std::vector<std::string>{"B", "C", "D"}), targetsOf("A"));

    engine->deleteBridge("bc");
    engine->deleteBridge("nope");
    drain();
    EXPECT_EQ((std::vector<std::string>{"B"}), targetsOf("A"));
    EXPECT_EQ((std::vector<std::string>{"D"}), targetsOf("C"));
    EXPECT_TRUE(log.contains("deleteBridge/bridge 'nope' not found"));

    EngineTestAccess::bridges(*engine).deleteAllBridges();
    drain();
    for (const char* id : {"A", "B", "C", "D", "x"})
        EXPECT_TRUE(targetsOf(id).empty()) << id;
    const auto all = bridges.all();
    EXPECT_EQ((std::vector<std::string>{"deleted:bc", "deleted:ab", "deleted:cd", "deleted:xy"}),
              std::vector<std::string>(all.end() - 4, all.end()));
}

// Each refusal of a bridge is one error line that names the bridge and says why, beside the status of
// its event; asked beforehand about the same documents, made one after another, the engine answers
// with the same lines and makes nothing.
TEST_F(EngineBridgeTest, RefusalsNameTheBridgeAndTheReasonAndCanBeAskedBeforehand)
{
    engine->createBridge(R"({"id":"ab","groups":["A","B"]})");
    drain();
    std::string many = R"({"id":"wide","groups":[)";
    for (int i = 0; i < 129; i++)
        many += std::string(i ? "," : "") + "\"w" + std::to_string(i) + "\"";
    many += "]}";
    const struct
    {
        std::string text;
        std::string id;
        int status;
        std::string line;
    } cases[] = {
        {"", "", -1, "createBridge/empty configuration: the document is empty"},
        {R"({"id":"x",)", "", -5,
         "createBridge/invalid configuration: the document cannot be read as a bridge"},
        {R"({"id":"ab","groups":["C","D"]})", "ab", -3, "createBridge/duplicate bridge: bridge 'ab' exists already"},
        {R"({"id":"one","groups":["A"]})", "one", -6,
         "createBridge/insufficient groups: bridge 'one' lists 1 group; a bridge joins at least 2"},
        {many, "wide", -7, "createBridge/too many groups: bridge 'wide' lists 129 groups; a bridge joins at most 128"},
        {R"({"id":"twice","groups":["C","D","c"]})", "twice", -8,
         "createBridge/duplicate group: bridge 'twice' lists the group 'C' twice (letter case ignored)"},
        {R"({"id":"ba","groups":["B","A"]})", "ba", -9,
         "createBridge/local loop detected: bridge 'ba' would close a loop with the other bridges"},
    };
    std::vector<std::string> texts;
    std::vector<std::string> expected;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        const size_t errors = log.count(ILogger::error, "createBridge/");
        engine->createBridge(c.text.c_str());
        drain();
        EXPECT_EQ("failed:" + c.id + ":" + std::to_string(c.status), bridges.all().back());
        EXPECT_TRUE(log.contains(ILogger::error, c.line)) << c.line;
        EXPECT_EQ(errors + 1, log.count(ILogger::error, "createBridge/"));
        texts.push_back(c.text);
        // Asked on their own, without the bridge "ab" that is made, "ab" and "ba" would be made.
        expected.push_back(c.id == "ab" || c.id == "ba" ? "" : c.line);
    }
    std::vector<std::string> groupRefusals;
    std::vector<std::string> bridgeRefusals;
    const size_t events = bridges.all().size();
    ASSERT_TRUE(engine->creationRefusals({}, texts, &groupRefusals, &bridgeRefusals));
    EXPECT_EQ(expected, bridgeRefusals);
    EXPECT_TRUE(groupRefusals.empty());
    // Each is judged beside those before it that would be made: a second "ab" is a duplicate, and
    // "ca" closes the loop a-b-c.
    ASSERT_TRUE(engine->creationRefusals({}, {R"({"id":"ab","groups":["A","B"]})", R"({"id":"ab","groups":["C","D"]})",
                                              R"({"id":"bc","groups":["B","C"]})", R"({"id":"ca","groups":["C","A"]})"},
                                         &groupRefusals, &bridgeRefusals));
    EXPECT_EQ((std::vector<std::string>{"", "createBridge/duplicate bridge: bridge 'ab' exists already", "",
                                        "createBridge/local loop detected: bridge 'ca' would close a loop with the "
                                        "other bridges"}),
              bridgeRefusals);
    drain();
    EXPECT_EQ(events, bridges.all().size());
    onEngineQueue([&] { EXPECT_EQ(nullptr, EngineTestAccess::bridges(*engine).getBridge("bc")); });
}

// Groups whose addresses meet (what one sends, another receives; here one address and port) are one
// group to the bridges: a bridge joining two of them, or bridges that reach one from the other, send
// every talk round for ever, and so would a group made later on another's address. Each is refused
// with its status and a line naming both groups and the address; a twin the bridges never reach
// again is no loop. Asked beforehand about the same documents, the engine says the same.
TEST_F(EngineBridgeTest, GroupsWhoseAddressesMeetAreOneGroupToTheBridges)
{
    const struct
    {
        const char* id;
        int port;
    } groups[] = {{"G1", 33700}, {"G2", 33702}, {"G3", 33704}, {"G4", 33704}, {"G5", 33702}, {"G6", 33700}};
    std::vector<std::string> groupTexts;
    for (const auto& g : groups)
    {
        const json doc = groupWithMode(g.id, g.port, BOM_MULTISTREAM);
        groupTexts.push_back(doc.dump());
        ASSERT_NO_FATAL_FAILURE(create(doc));
    }
    const std::string dup = "createBridge/duplicate group: bridge 'B2' joins 'G3' and 'G4', whose addresses meet: "
                            "what 'G3' sends to 239.7.9.1:33704, 'G4' receives";
    const std::string loop = "createBridge/local loop detected: bridge 'B3' would close a loop with the other bridges "
                             "through 'G2' and 'G5', whose addresses meet: what 'G2' sends to 239.7.9.1:33702, 'G5' "
                             "receives";
    const std::vector<std::string> texts = {R"({"id":"B1","groups":["G1","G2"]})", R"({"id":"B2","groups":["G3","G4"]})",
                                            R"({"id":"B3","groups":["G5","G6"]})", R"({"id":"B4","groups":["G5","G3"]})"};
    for (const std::string& t : texts)
        engine->createBridge(t.c_str());
    drain();
    EXPECT_EQ((std::vector<std::string>{"created:B1", "failed:B2:-8", "failed:B3:-9", "created:B4"}), bridges.all());
    EXPECT_TRUE(log.contains(ILogger::error, dup)) << dup;
    EXPECT_TRUE(log.contains(ILogger::error, loop)) << loop;
    // G5 hears G2 and hands it on to G3; nothing reaches G2's bridge again.
    EXPECT_EQ((std::vector<std::string>{"G2"}), targetsOf("G1"));
    EXPECT_EQ((std::vector<std::string>{"G3"}), targetsOf("G5"));

    std::vector<std::string> groupRefusals;
    std::vector<std::string> bridgeRefusals;
    ASSERT_TRUE(engine->creationRefusals(groupTexts, texts, &groupRefusals, &bridgeRefusals));
    EXPECT_EQ(std::vector<std::string>(groupTexts.size()), groupRefusals);
    EXPECT_EQ((std::vector<std::string>{"", dup, loop, ""}), bridgeRefusals);

    // Bridges over groups not made yet: made on G1's address, X would close the loop G1-G2=G5-G3-X;
    // V, on G6's, would be joined to it by B6.
    engine->createBridge(R"({"id":"B5","groups":["G3","X"]})");
    engine->createBridge(R"({"id":"B6","groups":["V","G6"]})");
    drain();
    const struct
    {
        const char* id;
        int port;
        std::string line;
    } late[] = {
        {"X", 33700, "createGroup/failed configuration: group 'X': the bridges would close a loop through 'G1' and "
                     "'X', whose addresses meet: what 'G1' sends to 239.7.9.1:33700, 'X' receives"},
        {"V", 33700, "createGroup/failed configuration: group 'V': bridge 'B6' would join 'V' and 'G6', whose "
                     "addresses meet: what 'V' sends to 239.7.9.1:33700, 'G6' receives"},
    };
    for (const auto& l : late)
    {
        SCOPED_TRACE(l.id);
        engine->createGroup(groupWithMode(l.id, l.port, BOM_MULTISTREAM).dump().c_str());
        ASSERT_TRUE(rec.waitFor("GroupCreateFailed", l.id, 1, std::chrono::milliseconds(10000)));
        EXPECT_EQ(json::parse(rec.jsonOf("GroupCreateFailed", l.id)),
                  json::parse(R"({"groupCreationDetail":{"id":")" + std::string(l.id) + R"(","status":-4}})"));
        EXPECT_TRUE(log.contains(ILogger::error, l.line)) << l.line;
    }
    onEngineQueue([&] { EXPECT_EQ(nullptr, engine->getGroup("X")); });
    // On an address of its own, X is made and joins B5.
    ASSERT_NO_FATAL_FAILURE(create(groupWithMode("X", 33710, BOM_MULTISTREAM)));
    EXPECT_EQ((std::vector<std::string>{"G5", "X"}), targetsOf("G3"));
}

// Twins (groups whose addresses meet) are one class to the bridges: bridges that each join one twin
// to a group of its own are a star on the class and are made, however many twins there are; a second
// way from a group back to the class is a loop through two twins, named by them. The engine asked
// beforehand says the same of each set.
TEST_F(EngineBridgeTest, TwinsEachBridgedElsewhereAreAStarOnTheirClass)
{
    std::vector<std::string> groupTexts;
    int port = 33800;
    for (const char* id : {"A", "B", "C", "D"})
        groupTexts.push_back(groupWithMode(id, 33790, BOM_MULTISTREAM).dump());
    for (const char* id : {"X", "Y", "Z"})
        groupTexts.push_back(groupWithMode(id, port += 2, BOM_MULTISTREAM).dump());
    for (const std::string& t : groupTexts)
        ASSERT_NO_FATAL_FAILURE(create(json::parse(t)));

    auto through = [](const char* bridge, const char* a, const char* b) {
        return std::string("createBridge/local loop detected: bridge '") + bridge + "' would close a loop with the "
               "other bridges through '" + a + "' and '" + b + "', whose addresses meet: what '" + a +
               "' sends to 239.7.9.1:33790, '" + b + "' receives";
    };
    const struct
    {
        const char* what;
        std::vector<std::string> bridges;       // "id:G1,G2,..."
        std::vector<std::string> refusals;      // one per bridge, empty for one made
    } sets[] = {
        {"three twins, each bridged elsewhere", {"b1:A,X", "b2:B,Y", "b3:C,Z"}, {"", "", ""}},
        {"a twin on a bridge of three, another on its own", {"b1:A,X,Y", "b2:B,Z", "b3:D,C"},
         {"", "", "createBridge/duplicate group: bridge 'b3' joins 'D' and 'C', whose addresses meet: what 'D' sends "
                  "to 239.7.9.1:33790, 'C' receives"}},
        {"two twins bridged to one group", {"b1:A,X", "b2:B,X"}, {"", through("b2", "A", "B")}},
        {"three twins and a bridge between two of their others", {"b1:A,X", "b2:B,Y", "b3:C,Z", "b4:X,Z"},
         {"", "", "", through("b4", "A", "C")}},
        {"a ring of three through the twins", {"b1:X,A", "b2:Y,B", "b3:X,Y"}, {"", "", through("b3", "A", "B")}},
    };
    for (const auto& set : sets)
    {
        SCOPED_TRACE(set.what);
        std::vector<std::string> texts;
        std::vector<std::string> expected;
        for (size_t i = 0; i < set.bridges.size(); i++)
        {
            const std::string& b = set.bridges[i];
            const std::string id = b.substr(0, b.find(':'));
            json doc = {{"id", id}, {"groups", json::array()}};
            std::string rest = b.substr(b.find(':') + 1);
            for (size_t at = 0; at != std::string::npos;)
            {
                const size_t comma = rest.find(',', at);
                doc["groups"].push_back(rest.substr(at, comma == std::string::npos ? comma : comma - at));
                at = comma == std::string::npos ? comma : comma + 1;
            }
            texts.push_back(doc.dump());
            expected.push_back(set.refusals[i]);
        }
        bridges.clear();
        for (const std::string& t : texts)
            engine->createBridge(t.c_str());
        drain();
        std::vector<std::string> outcomes = bridges.all();
        for (size_t i = 0; i < expected.size(); i++)
        {
            if (expected[i].empty())
                EXPECT_NE(std::string::npos, outcomes[i].find("created:")) << outcomes[i];
            else
                EXPECT_TRUE(log.contains(ILogger::error, expected[i])) << expected[i];
        }
        std::vector<std::string> groupRefusals;
        std::vector<std::string> bridgeRefusals;
        ASSERT_TRUE(engine->creationRefusals(groupTexts, texts, &groupRefusals, &bridgeRefusals));
        EXPECT_EQ(expected, bridgeRefusals);
        for (const std::string& t : texts)
            engine->deleteBridge(json::parse(t)["id"].get<std::string>().c_str());
        drain();
    }

    // One address and port on two interfaces is one group all the same, and the refusal says why.
    json onLo = groupWithMode("L", 33796, BOM_MULTISTREAM);
    json onOther = groupWithMode("M", 33796, BOM_MULTISTREAM);
    onLo["interfaceName"] = "lo";
    onOther["interfaceName"] = "svother0";
    std::vector<std::string> groupRefusals;
    std::vector<std::string> bridgeRefusals;
    ASSERT_TRUE(engine->creationRefusals({onLo.dump(), onOther.dump()}, {R"({"id":"bLM","groups":["L","M"]})"},
                                         &groupRefusals, &bridgeRefusals));
    EXPECT_EQ((std::vector<std::string>{"createBridge/duplicate group: bridge 'bLM' joins 'L' and 'M', whose addresses "
                                        "meet: what 'L' sends to 239.7.9.1:33796, 'M' receives (interfaces do not "
                                        "separate groups of one address and port: each takes it in from every "
                                        "interface)"}),
              bridgeRefusals);
}

// Audio keeps flowing from G1 into its targets while G2 is deleted: nothing of G2 is reached
// afterwards (ASan watches), and G3 keeps sending its mixed stream.
TEST_F(EngineBridgeTest, DeletingABridgedGroupWhileAudioFlowsLeavesTheOthersRunning)
{
    ASSERT_NO_FATAL_FAILURE(create(groupWithMode("G1", 33200, BOM_RAW)));
    ASSERT_NO_FATAL_FAILURE(create(groupWithMode("G2", 33202, BOM_MULTISTREAM)));
    ASSERT_NO_FATAL_FAILURE(create(groupWithMode("G3", 33204, BOM_MIXED)));
    for (const char* id : {"G1", "G2", "G3"})
    {
        engine->joinGroup(id);
        ASSERT_TRUE(rec.waitFor("GroupJoined", id, 1, std::chrono::milliseconds(10000))) << id;
    }
    engine->createBridge(R"({"id":"b","groups":["G1","G2","G3"]})");
    drain();
    ASSERT_EQ((std::vector<std::string>{"G2", "G3"}), targetsOf("G1"));

    std::atomic<bool> stop{false};
    ScopedThread talker([&] {
        double phase = 0;
        while (!stop.load())
        {
            offerBlock("G1", 1111, phase);
            offerBlock("G1", 2222, phase);
            phase += 0.5;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }, [&] { stop = true; });

    auto sentBy = [&](const char* id) {
        uint64_t n = 0;
        onEngineQueue([&] {
            Group* g = engine->getGroup(id);
            if (g != nullptr)
                n = g->getTxTraffic().packets;
        });
        return n;
    };
    auto waitForMore = [&](const char* id, uint64_t than) {
        for (int i = 0; i < 1500; i++)
        {
            if (sentBy(id) > than)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    EXPECT_TRUE(waitForMore("G2", 10));
    EXPECT_TRUE(waitForMore("G3", 10));
    size_t transmittersOfG2 = 0;
    onEngineQueue([&] { transmittersOfG2 = engine->getGroup("G2")->getBridgingTransmitterCount(); });
    EXPECT_EQ(2u, transmittersOfG2);        // one per talker, one stream each

    engine->deleteGroup("G2");
    ASSERT_TRUE(rec.waitFor("GroupDeleted", "G2", 1, std::chrono::milliseconds(10000)));
    EXPECT_EQ((std::vector<std::string>{"G3"}), targetsOf("G1"));
    const uint64_t g3 = sentBy("G3");
    EXPECT_TRUE(waitForMore("G3", g3 + 10));

    stop = true;
    talker.join();
    size_t transmittersOfG3 = 0;
    onEngineQueue([&] { transmittersOfG3 = engine->getGroup("G3")->getBridgingTransmitterCount(); });
    EXPECT_EQ(2u, transmittersOfG3);        // mixed into one stream, still one ring per talker
}

// A raw-mode target refuses bridged audio with one error line per talker stream, not per block.
TEST_F(EngineBridgeTest, RawTargetLogsOncePerTalkerStreamAndQueuesNothing)
{
    ASSERT_NO_FATAL_FAILURE(create(groupWithMode("S", 33300, BOM_RAW)));
    ASSERT_NO_FATAL_FAILURE(create(groupWithMode("T", 33302, BOM_RAW)));
    engine->createBridge(R"({"id":"st","groups":["S","T"]})");
    drain();
    for (int i = 0; i < 50; i++)
        offerBlock("S", 7, i);
    for (int i = 0; i < 50; i++)
        offerBlock("S", 8, i);
    drain();
    EXPECT_EQ(2u, log.count("queueToTransmitter 'T': not allowed if in bomRaw mode"));
    size_t n = 1;
    onEngineQueue([&] { n = engine->getGroup("T")->getBridgingTransmitterCount(); });
    EXPECT_EQ(0u, n);
}

// Two source groups whose talkers share an SSRC are two talkers on the target: two transmitters, two
// streams, and a bridge of three groups makes each one both source and target.
TEST_F(EngineBridgeTest, SameSsrcFromTwoSourceGroupsKeepsTwoTransmitters)
{
    ASSERT_NO_FATAL_FAILURE(create(groupWithMode("S1", 33400, BOM_RAW)));
    ASSERT_NO_FATAL_FAILURE(create(groupWithMode("S2", 33402, BOM_RAW)));
    ASSERT_NO_FATAL_FAILURE(create(groupWithMode("T", 33404, BOM_MULTISTREAM)));
    engine->createBridge(R"({"id":"three","groups":["S1","S2","T"]})");
    drain();
    for (int i = 0; i < 5; i++)
    {
        offerBlock("S1", 42, i);
        offerBlock("S2", 42, i);
    }
    drain();
    size_t n = 0;
    onEngineQueue([&] { n = engine->getGroup("T")->getBridgingTransmitterCount(); });
    EXPECT_EQ(2u, n);
}

// A raw payload handed to a bridge leaves on every other raw group the bridge names that exists (a
// name in other letter case included), unchanged; the source sends nothing, a name without a group is
// skipped and an audio group refuses it as any raw send on it is refused.
TEST_F(EngineBridgeTest, RawPacketHandedToABridgeLeavesOnItsOtherRawGroups)
{
    json r1 = groupWithMode("R1", 33500, BOM_RAW);
    json r2 = groupWithMode("R2", 33502, BOM_RAW);
    json r3 = groupWithMode("r3", 33504, BOM_RAW);
    for (json* g : {&r1, &r2, &r3})
        (*g)["type"] = 3;
    for (const json& g : {r1, r2, r3, groupWithMode("A", 33506, BOM_MULTISTREAM)})
    {
        ASSERT_NO_FATAL_FAILURE(create(g));
        engine->joinGroup(g["id"].get<std::string>().c_str());
        ASSERT_TRUE(rec.waitFor("GroupJoined", g["id"].get<std::string>(), 1, std::chrono::milliseconds(10000)));
    }
    GroupListener at1(33500), at2(33502), at3(33504);
    ASSERT_TRUE(at1.ok() && at2.ok() && at3.ok());

    ConfigurationObjects::Bridge doc;
    ASSERT_TRUE(doc.deserialize(R"({"id":"loose","groups":["R1","ghost","R2","R3","A"]})"));
    RefPtr<Bridge> bridge(new Bridge());
    ConfigurationObjects::BridgeCreationDetail::CreationStatus_t st{};
    ASSERT_TRUE(bridge->configure(&doc, &st));

    const std::string payload = "raw-from-R1\x01\x02";
    onEngineQueue([&] {
        EngineTestAccess::bridges(*engine).onRawPacketFromGroupToBridge(
            engine->getGroup("R1"), bridge.get(), reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    });
    EXPECT_EQ(payload, at2.receive("raw-from-R1"));
    EXPECT_EQ(payload, at3.receive("raw-from-R1"));
    EXPECT_TRUE(rec.waitFor("GroupRawSendFailed", "A"));
    drain();
    EXPECT_EQ(1u, rec.count("GroupRawSent", "R2"));
    EXPECT_EQ(1u, rec.count("GroupRawSent", "r3"));
    EXPECT_EQ(0u, rec.count("GroupRawSent", "R1"));
    // Sent after the others' payloads were seen: the source's port has had its chance to get one.
    EXPECT_FALSE(at1.pending());
}

// A talker is live on a bridged group when the wiring changes: its processor goes, and the talker list
// says so (empty) before the next packet brings the talker back.
TEST_F(EngineBridgeTest, RewiringUnderALiveTalkerEmptiesTheTalkerListThenTheTalkerReturns)
{
    ASSERT_NO_FATAL_FAILURE(create(groupWithMode("S", 33600, BOM_RAW)));
    ASSERT_NO_FATAL_FAILURE(create(groupWithMode("T", 33602, BOM_MULTISTREAM)));
    ASSERT_NO_FATAL_FAILURE(create(groupWithMode("U", 33604, BOM_MULTISTREAM)));
    engine->joinGroup("S");
    ASSERT_TRUE(rec.waitFor("GroupJoined", "S", 1, std::chrono::milliseconds(10000)));
    engine->createBridge(R"({"id":"st","groups":["S","T"]})");
    drain();
    ASSERT_EQ((std::vector<std::string>{"T"}), targetsOf("S"));

    // About six seconds of a talker from another sender on lo.
    std::thread talker([] {
        EngineTest::run("python3 " + std::string(SV_TEST_SOURCE_DIR) +
                        "/rx_sender.py 239.7.9.1 33600 127.0.0.1 talk 4242 0 1 300 Bridged");
    });
    auto talkerLists = [&] {
        std::vector<std::string> v;
        for (const std::string& l : rec.lists("S"))
            v.push_back(l.find("Bridged") != std::string::npos ? "talker" : (l.empty() ? "empty" : l));
        return v;
    };
    EXPECT_TRUE(EngineTest::eventually([&] { return talkerLists() == std::vector<std::string>{"talker"}; }));

    // Any bridge change rewires every group, also one that does not touch S.
    engine->createBridge(R"({"id":"tu","groups":["T","U"]})");
    EXPECT_TRUE(EngineTest::eventually([&] { return talkerLists().size() >= 3; }));
    std::vector<std::string> seen = talkerLists();
    seen.resize(std::min<size_t>(3, seen.size()));
    EXPECT_EQ((std::vector<std::string>{"talker", "empty", "talker"}), seen);
    EXPECT_EQ((std::vector<std::string>{"T", "U"}), targetsOf("S"));
    talker.join();
}
