// Groups on a started engine, for what only the whole road shows: the engine runs on lo with
// multicast (the test run has a network namespace of its own), its audio comes from WAVE files made by
// sox, and what a group recorded is read back from the timeline's storage.

#include "../audio/AudioFixtures.h"
#include "Engine.h"
#include "Group.h"
#include "NetTestSupport.h"
#include "TaskExecutor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;

namespace
{
    class GroupOnEngineTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            tone = dir.file("tone.wav");
            // 16-bit: the engine's WAVE reader takes no other sample size.
            AudioFixtures::run("sox -n -r 16000 -c 2 -b 16 " + tone + " synth 0.6 sine 700");
            ASSERT_EQ(AudioFixtures::run("test -s " + tone + " && echo ok"), "ok\n");

            engine = new Engine();
            engine->performInitialization();
            const json policy = {
                {"dataDirectory", dir.path},
                {"security", {{"certificate", {{"certificate", "c"}, {"key", "k"}}}}},
                {"networking", {{"defaultNic", "lo"}}},
                {"database", {{"type", 2}, {"fixedFileName", dir.file("engine.db")}}},
                {"timelines", {{"enabled", true}, {"storageRoot", dir.file("tl")}, {"disableSigningAndVerification", true}}},
                {"internals", {{"watchdog", {{"enabled", false}}}}}};
            ASSERT_TRUE(engine->setPolicy(policy.dump().c_str()));
            ASSERT_TRUE(engine->start());
        }

        void TearDown() override
        {
            if (engine == nullptr)
                return;
            engine->stop();
            engine->performCleanup();
            delete engine;
        }

        void onQueue(const std::function<void()>& fn) { engine->getTaskExecutor()->submitAndWait("test", fn); }

        template <typename T>
        T onGroup(const std::string& id, const std::function<T(Group&)>& fn)
        {
            T v{};
            onQueue([&] {
                Group* g = engine->getGroup(id.c_str());
                if (g != nullptr)
                    v = fn(*g);
            });
            return v;
        }

        bool createAndJoin(const std::string& id, int n)
        {
            const std::string address = "239.71.3." + std::to_string(n);
            const json doc = {{"id", id},
                              {"type", 1},
                              {"name", id},
                              {"rx", {{"address", address}, {"port", 31300 + n}}},
                              {"tx", {{"address", address}, {"port", 31300 + n}}},
                              {"txAudio", {{"encoder", 1}, {"enabled", true}, {"framingMs", 20}}},
                              {"audio", {{"enabled", false}}}};
            engine->createGroup(doc.dump().c_str());
            engine->joinGroup(id.c_str());
            return eventually([&] { return onGroup<bool>(id, [](Group& g) { return g.isActiveLinkConnected(); }); });
        }

        // The recordings the timeline has written so far.
        std::vector<std::string> recordings()
        {
            std::vector<std::string> out;
            std::istringstream lines(commandOutput("find " + dir.file("tl") + " -name '*.wav' 2>/dev/null"));
            std::string line;
            while (std::getline(lines, line))
                out.push_back(line);
            return out;
        }

        AudioFixtures::TempDir dir;
        std::string tone;
        Engine* engine = nullptr;
    };
}

// A transmission of the group's own becomes one outbound event of its timeline: the group holds the
// event from the begin to the end, commits it once and gives it back, and the recording it made
// reaches the timeline's storage as a WAVE file of the transmission's length.
TEST_F(GroupOnEngineTest, OwnTransmissionIsRecordedOnceInTheTimeline)
{
    ASSERT_TRUE(createAndJoin("t1", 1));
    const std::string params = R"({"audioUri":{"uri":"file://)" + tone + R"(","repeatCount":0}})";
    EXPECT_TRUE(onGroup<bool>("t1", [&](Group& g) { return g.beginTxAdvanced(params.c_str(), false); }));
    // The file's end ends the transmission, and with it the event.
    ASSERT_TRUE(eventually([&] { return !onGroup<bool>("t1", [](Group& g) { return g.isTransmitting(); }); }));
    ASSERT_TRUE(eventually([&] { return recordings().size() == 1; })) << recordings().size();

    const std::string stat = AudioFixtures::run("sox " + recordings()[0] + " -n stat");
    const size_t at = stat.find("Length (seconds):");
    ASSERT_NE(at, std::string::npos) << stat;
    EXPECT_NEAR(std::stod(stat.substr(at + 17)), 0.6, 0.25) << stat;

    // A second transmission is a second event of its own.
    EXPECT_TRUE(onGroup<bool>("t1", [&](Group& g) { return g.beginTxAdvanced(params.c_str(), false); }));
    ASSERT_TRUE(eventually([&] { return !onGroup<bool>("t1", [](Group& g) { return g.isTransmitting(); }); }));
    EXPECT_TRUE(eventually([&] { return recordings().size() == 2; })) << recordings().size();
}
