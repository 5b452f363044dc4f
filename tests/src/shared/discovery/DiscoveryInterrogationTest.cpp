// Gateway interrogation by the discovery manager: real fetches over HTTPS (and plain HTTP) from a
// Python gateway server (gateway_server.py) that requires a client certificate, with certificates made
// by the openssl command (make_gateway_pki.sh). The server and the manager's fetches run in a network
// namespace of the suite's own, so the Trellisware fetches can use port 443 on several loopback
// addresses and locations without a port can reach 80 and 443.

#include "DiscoveryTestSupport.h"

#include "Eventually.h"
#include "ProgramInNamespace.h"
#include "RefPtr.h"
#include "TempDir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>

using namespace DiscoveryTest;
using ConfigurationObjects::DiscoveryConfiguration;

namespace
{
    // The tests compare forwarded documents with these strings as a whole, so what the server
    // sends and what the listener receives must match to the byte.
    const char* const INTERROGATION_CORE_DOC = R"({"thingInfo":{"id":"dev-1"},"talkGroups":[]})";
    const char* const INTERROGATION_TWW_DOC = R"({"tww":"part A"})";
    const char* const INTERROGATION_VG_DOC = R"({"vg":"part B"})";


    // The address is empty and the port 0, so the uri is the only place that says where to fetch.
    // The failure test still expects a host in the error line ("at 127.0.0."), which can then only
    // come from the uri.
    std::string coreService(const std::string& uri)
    {
        nlohmann::json j = {{"id", "dev-1"}, {"type", "_qmxcorvanecore._tcp"}, {"name", "SSDP Device"},
                            {"address", {{"address", ""}, {"port", 0}}}, {"uri", uri}, {"configurationVersion", 5}};
        return j.dump();
    }

    std::string trelliswareService(const std::string& address)
    {
        nlohmann::json j = {{"id", "tw-" + address}, {"type", "_cheetahs._tcp"}, {"name", "gateway"},
                            {"address", {{"address", address}, {"port", 0}}}};
        return j.dump();
    }

    // The certificates, the server and the namespace, made once for the suite.
    struct InterrogationWorld
    {
        // Members are destroyed in reverse order, so the server goes before the namespace it was
        // started in and the directory that holds its files. Keep this order.
        TempDir dir;
        NetNamespace ns;
        std::unique_ptr<ProgramInNamespace> server;
        // Holds the output of the certificate script, or the server's own output if it did not
        // start. SetUp prints it as the reason for a skip.
        std::string setupLog;

        std::string file(const std::string& name) const { return dir.path() + "/" + name; }
        std::string serverLog() const { return readFileText(file("server.log")); }
        std::string pem(const std::string& name) const { return readFileText(file(name)); }

        // Runs in strict order: namespace, certificates, documents, configuration, server. A false
        // result makes the tests skip rather than fail; when the namespace is the cause, setupLog
        // stays empty.
        bool make()
        {
            if (!ns.ok())
                return false;
            // Starts as a failure, so a status that is never filled in does not pass for success.
            int status = -1;
            // The script gets the target directory and the four loopback addresses the sites below
            // use. Its error output is merged in so that setupLog shows why it failed.
            setupLog = commandOutputStatus("sh '" + std::string(SV_TEST_SOURCE_DIR) + "/make_gateway_pki.sh' '" +
                                               dir.path() + "' 127.0.0.1 127.0.0.2 127.0.0.3 127.0.0.4 2>&1",
                                           &status);
            if (status != 0)
                return false;
            // The stream is a temporary that is destroyed at the end of the statement, so the file
            // is flushed and closed before the server can read it.
            std::ofstream(file("core.json")) << INTERROGATION_CORE_DOC;
            // With nlohmann's initializer lists, a list whose elements are all pairs starting with
            // a string becomes an object, and any other list an array. That is why a single path
            // still needs doubled braces, as in {{"/cfg", {...}}}, and why "sites" comes out as an
            // array.
            nlohmann::json cfg = {
                {"cert", file("server.pem")},
                {"key", file("server.key")},
                {"ca", file("clientca.pem")},
                {"log", file("server.log")},
                {"sites",
                 {{{"address", "127.0.0.1"},
                   {"port", 8443},
                   {"paths",
                    {{"/cfg", {{"file", file("core.json")}}},
                     {"/slow", {{"body", "late"}, {"delay", 60}}},
                     {"/fail", {{"status", 500}, {"body", "no"}}}}}},
                  {{"address", "127.0.0.1"}, {"port", 8080}, {"tls", false}, {"paths", {{"/cfg", {{"file", file("core.json")}}}}}},
                  // The schemes' own ports, for locations that name none; only a query kept reaches these paths.
                  {{"address", "127.0.0.1"}, {"port", 443}, {"paths", {{"/cfg?site=tls", {{"file", file("core.json")}}}}}},
                  {{"address", "127.0.0.1"},
                   {"port", 80},
                   {"tls", false},
                   {"paths", {{"/cfg?site=plain", {{"file", file("core.json")}}}}}},
                  {{"address", "127.0.0.4"},
                   {"port", 8443},
                   {"cert", file("other.pem")},
                   {"key", file("other.key")},
                   {"paths", {{"/cfg", {{"file", file("core.json")}}}}}},
                  // Part A waits for part B's answer, so part B completes first.
                  {{"address", "127.0.0.2"},
                   {"port", 443},
                   {"paths",
                    {{"/raw/tww/configuration",
                      {{"body", INTERROGATION_TWW_DOC}, {"after", "/raw/voice_gateway/configuration"}}},
                     {"/raw/voice_gateway/configuration", {{"body", INTERROGATION_VG_DOC}}}}}},
                  // A gateway that never answers in time.
                  {{"address", "127.0.0.4"},
                   {"port", 443},
                   {"paths",
                    {{"/raw/tww/configuration", {{"body", INTERROGATION_TWW_DOC}, {"delay", 60}}},
                     {"/raw/voice_gateway/configuration", {{"body", INTERROGATION_VG_DOC}, {"delay", 60}}}}}},
                  {{"address", "127.0.0.3"},
                   {"port", 443},
                   {"paths",
                    {{"/raw/tww/configuration", {{"status", 404}}},
                     {"/raw/voice_gateway/configuration", {{"body", INTERROGATION_VG_DOC}}}}}}}}};
            std::ofstream(file("server.json")) << cfg.dump(2);
            // The server runs inside the namespace, where its sites can take ports 80 and 443. Its
            // output goes to server.out, apart from the request log in server.log.
            server.reset(new ProgramInNamespace(
                ns, {"/usr/bin/python3", std::string(SV_TEST_SOURCE_DIR) + "/gateway_server.py", file("server.json")},
                file("server.out")));
            // A started process is not yet a listening one, so the log is polled for "ready"
            // before any test may fetch.
            if (eventually([&] { return serverLog().find("ready") != std::string::npos; }, 30000))
                return true;
            setupLog = "the gateway server did not start: " + pem("server.out");
            return false;
        }
    };

    // The world is shared by the suite, while the manager, listener and log belong to one test.
    // The server log therefore grows from test to test, and tests must compare it with an earlier
    // state.
    class DiscoveryInterrogationTest : public ::testing::Test
    {
    protected:
        // The result is stored instead of asserted, so that each test can skip itself with the
        // reason.
        static void SetUpTestSuite() { world = new InterrogationWorld(); worldOk = world->make(); }
        static void TearDownTestSuite()
        {
            delete world;
            world = nullptr;
        }

        // A skip or a failed assertion leaves this function early with manager still null, which
        // TearDown has to cope with.
        void SetUp() override
        {
            if (!worldOk)
                GTEST_SKIP() << "no namespace or no certificates here: " << (world ? world->setupLog : "");
            // The namespace is entered before the manager exists, so the manager is created and
            // used inside it.
            scope.reset(new NetNamespace::Scope(world->ns));
            ASSERT_TRUE(scope->entered());
            manager = RefPtr<DiscoveryManager>(new DiscoveryManager());
            manager->setDiscoveryListener(&listener);
        }

        void TearDown() override
        {
            // The manager may be null after a skip or when a test has dropped it itself, and it
            // may already have been stopped by the test.
            if (manager)
                manager->stop();
            // Reverse of SetUp: the manager goes while the namespace is still entered.
            manager.reset();
            scope.reset();
        }

        // Both kinds of gateway get the same client certificate and trust the same CA. The
        // verifyPeers argument reaches only the corvane side; trellisware keeps its default.
        DiscoveryConfiguration config(bool verifyPeers = true) const
        {
            DiscoveryConfiguration c;
            c.corvane.enabled = true;
            c.corvane.interfaceName = "lo";
            c.corvane.security.certificate = world->pem("client.pem");
            c.corvane.security.key = world->pem("client.key");
            c.corvane.tls.caCertificates = {world->pem("ca.pem")};
            c.corvane.tls.verifyPeers = verifyPeers;
            c.trellisware.enabled = true;
            c.trellisware.security = c.corvane.security;
            c.trellisware.tls.caCertificates = {world->pem("ca.pem")};
            return c;
        }

        // Configured and started without sockets: the interrogation needs none of its own.
        void startWith(DiscoveryConfiguration c)
        {
            // The configuration is taken by value, so clearing the flags does not touch the
            // caller's. The second call still carries the certificates and CAs, with both
            // discoveries switched off before start.
            ASSERT_TRUE(manager->configure(&c));
            c.corvane.enabled = false;
            c.trellisware.enabled = false;
            ASSERT_TRUE(manager->configure(&c));
            ASSERT_TRUE(manager->start());
        }

        // Zero running fetches does not promise that the listener has been called, so tests that
        // expect an event wait for it separately.
        bool fetchesDone()
        {
            return eventually([&] { return manager->runningFetchCount() == 0; });
        }

        // Counts lines, not occurrences: a line that holds the text twice counts once.
        size_t logCount(ILogger::Level level, const std::string& text)
        {
            size_t n = 0;
            for (const std::string& t : log.texts(level))
                n += (t.find(text) != std::string::npos) ? 1 : 0;
            return n;
        }

        // The manager's and the retriever's lines, for a failure's message.
        std::string logged()
        {
            std::string all;
            for (const CapturingLogger::Line& l : log.lines())
                all += l.tag + ": " + l.text + "\n";
            return all + world->serverLog();
        }

        static InterrogationWorld* world;
        static bool worldOk;
        // The globals, log and listener are declared before the manager and so are destroyed after
        // it.
        GlobalsForTest globals;
        CapturingLogger log;
        RecordingListener listener;
        std::unique_ptr<NetNamespace::Scope> scope;
        RefPtr<DiscoveryManager> manager;
    };

    InterrogationWorld* DiscoveryInterrogationTest::world = nullptr;
    bool DiscoveryInterrogationTest::worldOk = false;
}

TEST_F(DiscoveryInterrogationTest, DiscoveryCoreFetchesForwardTheDocumentOnlyFromATrustedServer)
{
    struct Case
    {
        // Shown by SCOPED_TRACE, so a failure inside the loop names its case.
        const char* name;
        std::string uri;
        bool verifyPeers;
        bool forwarded;
        const char* request;        // the server's log line of the fetch; null: none expected
        const char* warning;        // a warning expected once, if any
    };
    // The request texts are matched as substrings. "subject=\n" matches only when nothing follows
    // the equals sign, that is, when no client certificate was seen. "/cfg?site=tls subject=" has
    // a space straight after the query, so it also proves that "#part" was not sent.
    const Case cases[] = {
        {"https", "https://127.0.0.1:8443/cfg", true, true, "request 127.0.0.1:8443 /cfg subject=commonName=sonvek-engine",
         nullptr},
        {"scheme in capitals", "HTTPS://127.0.0.1:8443/cfg", true, true,
         "request 127.0.0.1:8443 /cfg subject=commonName=sonvek-engine", nullptr},
        {"plain http", "http://127.0.0.1:8080/cfg", true, true, "request 127.0.0.1:8080 /cfg subject=\n",
         "the configuration at 'http://127.0.0.1:8080/cfg' is fetched without TLS"},
        {"https without a port, with a query", "https://127.0.0.1/cfg?site=tls#part", true, true,
         "request 127.0.0.1:443 /cfg?site=tls subject=commonName=sonvek-engine", nullptr},
        {"http without a port, with a query", "http://127.0.0.1/cfg?site=plain", true, true,
         "request 127.0.0.1:80 /cfg?site=plain subject=\n",
         "the configuration at 'http://127.0.0.1/cfg?site=plain' is fetched without TLS"},
        {"server from another CA", "https://127.0.0.4:8443/cfg", true, false, nullptr, nullptr},
        {"another CA, verification off", "https://127.0.0.4:8443/cfg", false, true,
         "request 127.0.0.4:8443 /cfg subject=commonName=sonvek-engine", "corvane peer verification has been disabled"},
        {"status 500", "https://127.0.0.1:8443/fail", true, false, "request 127.0.0.1:8443 /fail", nullptr},
        {"location the fetch refuses", "https://127.0.0.1:8443/a b", true, false, nullptr, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once, so that manager is taken down first. A new one
        // per case keeps the once-per-interval messages of one case from silencing those of the
        // next. The log is cleared before startWith, so warnings given while configuring still
        // count.
        TearDown();
        SetUp();
        listener.clear();
        log.clear();
        startWith(config(c.verifyPeers));
        // The server log is never cleared, and the first two cases expect the same line: "https"
        // goes from 0 to 2, then "scheme in capitals" starts at 2 and must end at 4.
        const size_t requestsBefore = c.request ? countOccurrences(world->serverLog(), c.request) : 0;

        // Reported twice: each report is a fetch of its own; a plain location, and a failure, are said
        // once per interval.
        manager->platformServiceRediscovered("dev-1", coreService(c.uri).c_str());
        manager->platformServiceRediscovered("dev-1", coreService(c.uri).c_str());
        ASSERT_TRUE(fetchesDone());

        if (c.forwarded)
        {
            ASSERT_TRUE(eventually([&] { return listener.count("corvane", "") == 2; })) << logged();
            EXPECT_EQ(INTERROGATION_CORE_DOC, listener.events()[0].json);
            EXPECT_EQ(0u, logCount(ILogger::error, "interrogation failed"));
        }
        else
        {
            EXPECT_TRUE(listener.events().empty());
            EXPECT_EQ(1u, logCount(ILogger::error, "corvane interrogation failed for gateway 'dev-1' at 127.0.0."))
                << "once per interval, naming the gateway";
        }
        if (c.request != nullptr)
        {
            // Both reports must reach the server even when nothing is forwarded: status 500 is an
            // answered request, so it too adds two lines.
            EXPECT_EQ(requestsBefore + 2, countOccurrences(world->serverLog(), c.request)) << world->serverLog();
        }
        if (c.warning != nullptr)
        {
            EXPECT_EQ(1u, logCount(ILogger::warning, c.warning));
        }
    }
}

TEST_F(DiscoveryInterrogationTest, TrelliswareGatewaysAreForwardedOnceWithBothPartsOrNotAtAll)
{
    startWith(config());
    // Its length marks where this test's part of the server log begins.
    const std::string before = world->serverLog();
    manager->platformServiceDiscovered("tw-1", trelliswareService("127.0.0.2").c_str());
    manager->platformServiceDiscovered("tw-2", trelliswareService("127.0.0.3").c_str());
    ASSERT_TRUE(fetchesDone());

    // Part A arrives as the event's second value and part B as its json, so one event must carry
    // both.
    ASSERT_TRUE(eventually([&] { return listener.count("trellisware", INTERROGATION_TWW_DOC) == 1; }));
    const std::vector<Event> events = listener.events();
    ASSERT_EQ(1u, events.size()) << "the gateway whose part A fails forwards nothing";
    EXPECT_EQ(INTERROGATION_VG_DOC, events[0].json);
    EXPECT_EQ(1u, logCount(ILogger::error, "trellisware interrogation failed for gateway 'tw-2' at 127.0.0.3"));

    // Part B of the first gateway was answered first; both parts carried the client certificate.
    const std::string log = world->serverLog().substr(before.size());
    // The local log is the server's text and hides the fixture's logger in this body; logCount
    // still reads the logger.
    EXPECT_EQ(1u, countOccurrences(log, "request 127.0.0.2:443 /raw/tww/configuration subject=commonName=sonvek-engine"));
    EXPECT_EQ(1u, countOccurrences(log, "request 127.0.0.2:443 /raw/voice_gateway/configuration subject=commonName=sonvek-engine"));
    const size_t partA = log.find("answered 127.0.0.2:443 /raw/tww/configuration");
    const size_t partB = log.find("answered 127.0.0.2:443 /raw/voice_gateway/configuration");
    // Checked before the comparison because npos is the largest size_t: a missing part A would
    // otherwise count as later than part B.
    ASSERT_NE(std::string::npos, partA) << log;
    ASSERT_NE(std::string::npos, partB) << log;
    EXPECT_LT(partB, partA);
    // Part B is requested from this gateway too, although its part A is answered with 404.
    EXPECT_EQ(1u, countOccurrences(log, "request 127.0.0.3:443 /raw/voice_gateway/configuration"));
}

TEST_F(DiscoveryInterrogationTest, ReportsThatCannotBeInterrogatedAreRefused)
{
    startWith(config());
    // Valid JSON with a type the manager does not interrogate gives a warning, while text that
    // does not parse gives an error.
    manager->platformServiceRediscovered("x", R"({"id":"x","type":"_http._tcp"})");
    EXPECT_EQ(1u, logCount(ILogger::warning, "platformServiceRediscovered does not support '_http._tcp'"));
    manager->platformServiceRediscovered("x", "not json");
    EXPECT_EQ(1u, logCount(ILogger::error, "platformServiceRediscovered failed to parse notification information"));

    manager->stop();
    // Taken after stop, so the comparison below shows that neither report caused a single new line
    // at the server.
    const std::string before = world->serverLog();
    manager->platformServiceDiscovered("dev-1", coreService("https://127.0.0.1:8443/cfg").c_str());
    manager->platformServiceRediscovered("dev-1", coreService("https://127.0.0.1:8443/cfg").c_str());
    EXPECT_EQ(0u, manager->runningFetchCount()) << "a stopped manager starts no fetch";
    EXPECT_EQ(before, world->serverLog());
}

TEST_F(DiscoveryInterrogationTest, StopCancelsAFetchThatWaitsOnASilentServer)
{
    startWith(config());
    manager->platformServiceRediscovered("dev-1", coreService("https://127.0.0.1:8443/slow").c_str());
    manager->platformServiceRediscovered("tw-4", trelliswareService("127.0.0.4").c_str());
    // Waits until the server has logged the request, so that stop meets a fetch already in
    // progress and not one still being set up.
    ASSERT_TRUE(eventually([&] { return countOccurrences(world->serverLog(), "/slow") > 0; }));
    // One fetch for the core location and two for the trellisware gateway, one for each part.
    ASSERT_EQ(3u, manager->runningFetchCount());

    const auto t0 = std::chrono::steady_clock::now();
    manager->stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The limit lies below the fetch budget, so a stop that merely waited for the fetches to time
    // out would fail here.
    EXPECT_LT(took.count(), 3000) << "the server waits 60 s, the fetch budget is 5 s";
    EXPECT_EQ(0u, manager->runningFetchCount());
    EXPECT_TRUE(listener.events().empty()) << "nothing of a stopped manager is forwarded";
    // A cancelled fetch must not be reported as a failed gateway.
    EXPECT_EQ(0u, logCount(ILogger::error, "interrogation failed"));

    // The manager can go now: no completion is left to reach it or its listener.
    manager.reset();
}
