// The bridge server in this process: the null speaker it takes from the engine's device list, among
// devices made to look like it, and the states its group trackers take from the engine's events.
#include "BridgeConfigLoader.h"
#include "BridgeServer.h"
#include "CapturingLogger.h"
#include "Crypto.h"
#include "Eventually.h"
#include "OutputCapture.h"
#include "SonvekApiLifecycle.h"
#include "SonvekInterface.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace
{
    const std::string NULL_ID = BridgeServer::NULL_SPEAKER_NAME;

    // One device as the text of a JSON object, with the three fields these tests vary.
    std::string audioDevice(int deviceId, int direction, const std::string& name)
    {
        return nlohmann::json{{"deviceId", deviceId}, {"direction", direction}, {"name", name}}.dump();
    }

    // Joins texts that are already JSON, so they go in unquoted with a comma before each but the
    // first. No devices give an empty list.
    std::string audioDeviceList(const std::vector<std::string>& devices)
    {
        std::string out = R"({"list":[)";
        for (size_t i = 0; i < devices.size(); i++)
            out += (i ? "," : "") + devices[i];
        return out + "]}";
    }

    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char can hold.
    std::string lowerCased(std::string s)
    {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    }

    // The stream is a temporary that closes at the end of its statement, so the text has been
    // flushed by the time the path is returned and a loader can open the file.
    std::string writeServerFile(const TempDir& dir, const std::string& name, const std::string& text)
    {
        const std::string fn = dir.file(name);
        std::ofstream(fn) << text;
        return fn;
    }
}

TEST(BridgeServer, NullSpeakerIsTheFirstOutputNamedExactlyItsId)
{
    // The direction values of the device list. A device with direction 0 is neither and must not
    // be taken, as the "none" case shows.
    const int in = 1, out = 2;
    // The decoys differ from the wanted device in direction or in a small part of the name: one
    // character more, one less, or the case of its letters. With two exact outputs the order of
    // the list decides, not the id: 7 comes before 3, so 7 is wanted. The result is -1 when
    // nothing fits or the text does not parse.
    const struct
    {
        const char* name;
        std::string list;
        int want;
    } cases[] = {
        {"the null speaker alone", audioDeviceList({audioDevice(4, out, NULL_ID)}), 4},
        {"an input of that name listed first", audioDeviceList({audioDevice(1, in, NULL_ID), audioDevice(2, out, NULL_ID)}), 2},
        {"names that only begin with it, end before it or differ in case",
         audioDeviceList({audioDevice(1, out, NULL_ID + "0"), audioDevice(2, out, lowerCased(NULL_ID)),
                     audioDevice(3, out, NULL_ID.substr(0, NULL_ID.size() - 1)), audioDevice(5, out, NULL_ID)}),
         5},
        {"two outputs of that name: the first listed", audioDeviceList({audioDevice(7, out, NULL_ID), audioDevice(3, out, NULL_ID)}), 7},
        {"none", audioDeviceList({audioDevice(1, in, NULL_ID), audioDevice(2, out, "speaker"), audioDevice(3, 0, NULL_ID)}), -1},
        {"a list that cannot be read", R"({"list":[)", -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, BridgeServer::nullSpeakerIn(c.list.c_str()));
    }
    // A null list gives the same -1 as a list without a match.
    EXPECT_EQ(-1, BridgeServer::nullSpeakerIn(nullptr));
}

// The engine lists the policy's named inputs before its own null output: a decoy input of the same
// name comes first, a decoy output after it.
TEST(BridgeServer, EngineStartFindsTheNullSpeakerPastItsDecoys)
{
    ASSERT_TRUE(SonvekApi::libraryInit());
    TempDir dir("sonvekbridge-server");
    std::string certPem, keyPem;
    ASSERT_TRUE(Crypto::createSelfSignedIdentity("bridge-server", {"localhost"}, {"127.0.0.1"}, 2, certPem, keyPem));
    // The policy below refers to the certificate and key by file path, so both have to be on disk
    // before the server starts.
    writeServerFile(dir, "id.crt", certPem);
    writeServerFile(dir, "id.key", keyPem);
    // The input decoy bears the exact name and is told apart by its direction alone. The output
    // decoy has one trailing space, so only a comparison of the full name rejects it.
    const nlohmann::json policy = {
        {"security", {{"certificate", {{"certificate", "@file://" + dir.file("id.crt")}, {"key", "@file://" + dir.file("id.key")}}}}},
        {"dataDirectory", dir.file("data")},
        {"networking", {{"defaultNic", "lo"}}},
        {"discovery", {{"ssdp", {{"enabled", false}}}, {"sap", {{"enabled", false}}}, {"cistech", {{"enabled", false}}}}},
        {"internals", {{"watchdog", {{"enabled", false}}}}},
        {"namedAudioDevices", {{"inputs", {{{"name", NULL_ID}}}}, {"outputs", {{{"name", NULL_ID + " "}}}}}}};
    const nlohmann::json cfg = {{"id", "decoys"}, {"configurationCheckSignalName", ""},
                                {"internals", {{"watchdog", {{"abortOnHang", false}}}}}, {"enginePolicy", policy}};
    // The server is given a pointer to this object, so it is declared first and destroyed after
    // the server.
    ConfigurationObjects::BridgingServerConfiguration config;
    ASSERT_TRUE(loadConfig(writeServerFile(dir, "cfg.json", cfg.dump()).c_str(), &config, nullptr, nullptr, nullptr));

    BridgeServer bs(&config);
    ASSERT_TRUE(bs.start());
    // A successful start() does not yet mean a running engine, so the device list is asked for
    // only after engineStarted() turns true.
    ASSERT_TRUE(eventually([&] { return bs.engineStarted(); }, 60000)) << "the engine did not start";

    const nlohmann::json list = nlohmann::json::parse(sonvekGetAudioDevices())["list"];
    // Positions in the list, with -1 for not seen, so that the order of the three devices can be
    // checked before the server's choice is.
    int decoyInputAt = -1, nullAt = -1, decoyOutputAt = -1, nullId = -1;
    for (size_t i = 0; i < list.size(); i++)
    {
        const std::string name = list[i].value("name", "");
        const int direction = list[i].value("direction", 0);
        if (name == NULL_ID && direction == 1)
            decoyInputAt = static_cast<int>(i);
        else if (name == NULL_ID && direction == 2)
            nullAt = static_cast<int>(i), nullId = list[i].value("deviceId", -1);
        else if (name == NULL_ID + " ")
            decoyOutputAt = static_cast<int>(i);
    }
    // Proves the premise of the test: the real null output lies between its decoys. Without that
    // order the next check could pass although the server had merely taken the first or last
    // device.
    ASSERT_TRUE(decoyInputAt >= 0 && nullAt > decoyInputAt && decoyOutputAt > nullAt) << list.dump();
    EXPECT_EQ(nullId, bs.deviceIdOfNullSpeaker()) << list.dump();
    bs.stop();
}

// A start that ends before the engine runs reads no document: nothing could be judged or made. Each
// event sets its state whatever came before; a join the engine's interface refuses (here: no engine
// at all) leaves the group in error. Read back through the console's table of bridges.
TEST(BridgeServer, GroupStatesAfterLeftDeletedAndARefusedJoin)
{
    ASSERT_TRUE(SonvekApi::libraryInit());
    TempDir dir("sonvekbridge-server");
    // Three groups, one for each outcome: G1 is left, G2 is deleted and G3 has its join refused.
    const std::string bridging = writeServerFile(dir, "bridging.json", R"({"bridges":[{"id":"B1","name":"one","groups":["G1","G2","G3"]}],
        "groups":[{"id":"G1","name":"g1","type":1},{"id":"G2","name":"g2","type":1},{"id":"G3","name":"g3","type":1}]})");
    // A store that does not open ends the start before the engine, with the queues and the watcher running.
    const nlohmann::json cfg = {{"id", "states"}, {"configurationCheckSignalName", ""}, {"mode", 3},
                                {"certStoreFileName", dir.file("none.certstore")},
                                {"bridgingConfigurationFileName", bridging}, {"bridgingConfigurationFileCheckSecs", 3600},
                                {"internals", {{"watchdog", {{"abortOnHang", false}}}}}, {"enginePolicy", nlohmann::json::object()}};
    ConfigurationObjects::BridgingServerConfiguration config;
    ASSERT_TRUE(loadConfig(writeServerFile(dir, "cfg.json", cfg.dump()).c_str(), &config, nullptr, nullptr, nullptr));

    // Made before the server, so that messages from its construction and start are captured too.
    CapturingLogger log;
    BridgeServer bs(&config);
    EXPECT_FALSE(bs.start());
    // This wait is meant to run out: it gives a server whose start failed half a second in which
    // it must not touch the document by itself. The next line then hands the document over
    // explicitly.
    EXPECT_FALSE(eventually([&] { return log.contains("processBridgingConfigurationFileChange"); }, 500));
    bs.processBridgingConfigurationFileChange(bridging.c_str());
    // The events below need trackers to act on, since an event for an unknown group changes
    // nothing. The wait makes sure they have been made.
    ASSERT_TRUE(eventually([&] { return log.contains("processBridgingConfiguration adding group G3"); }));

    // G1 and G2 were never reported as created, so their states come from these events alone. The
    // deletion carries a null detail, which must not stop it.
    bs.onGroupLeft("G1", "{}");
    bs.onGroupDeleted("G2", nullptr);
    bs.onGroupCreated("G3", "{}");
    bs.onGroupLeft("unknown", "{}");
    // The created event made the server try to join G3. Its refusal has to be handled before the
    // table is drawn, or the row might not show the error yet. The text must match the server's
    // message letter for letter.
    ASSERT_TRUE(eventually([&] { return log.contains("sonvekJoinGroup faled for : 'G3' with code -2"); }));

    OutputCapture output;
    bs.showBridges();
    // The table need not be there when showBridges() returns, so the test waits until the name of
    // the third group appears.
    ASSERT_TRUE(eventually([&] { return output.text().find("(g3)") != std::string::npos; }));
    const std::string table = output.restore();
    // Each row must show the state right after the name and then six zeros, three counters
    // received and three sent. Runs of spaces are matched loosely, as the exact layout has its own
    // golden test.
    for (const char* row : {"G1 +\\(g1\\) +Left( +0){6}", "G2 +\\(g2\\) +Deleted( +0){6}", "G3 +\\(g3\\) +Error( +0){6}"})
        EXPECT_TRUE(std::regex_search(table, std::regex(row))) << row << "\n" << table;
    EXPECT_FALSE(log.contains("'unknown'")) << "an event for a group the server does not keep changes nothing";

    // A refused creation is said with the status its event carries beside the group or bridge.
    bs.onGroupCreateFailed("G2", R"({"groupCreationDetail":{"id":"G2","status":-9}})");
    bs.onBridgeCreateFailed("B1", R"({"bridgeCreationDetail":{"id":"B1","status":-6}})");
    bs.onGroupCreateFailed("G1", "not a detail");
    // An unreadable detail yields status 0. This event was sent last, and the counts below do not
    // wait again, so they rely on the three events being handled in order.
    EXPECT_TRUE(eventually([&] { return log.contains("onGroupCreateFailed : 'G1' with status 0"); }));
    // Counted at error level and expected exactly once, so a message that is repeated or logged at
    // a lower level fails here.
    EXPECT_EQ(1u, log.count(ILogger::error, "onGroupCreateFailed : 'G2' with status -9"));
    EXPECT_EQ(1u, log.count("onBridgeCreateFailed : 'B1' with status -6"));
    bs.stop();
}
