// Documents from the network may be nested arbitrarily deep; copying, comparing and writing a value
// recurse once per level, so every reader refuses what is nested deeper than the shared limit.
#include "CapturingLogger.h"
#include "ConfigJson.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace ConfigurationObjects;

namespace
{
    // The log texts expected below spell out 256, so a new limit means changing them too.
    constexpr size_t LIMIT = ConfigJson::MAX_NESTING_DEPTH;

    // Runs fn on a thread whose stack is the size a platform thread commonly gets, so a reader that
    // recursed per level would overrun it rather than pass on the test runner's large main stack.
    void onOneMegabyteStack(const std::function<void()>& fn)
    {
        pthread_attr_t attr;
        ASSERT_EQ(0, pthread_attr_init(&attr));
        ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 1024 * 1024));
        pthread_t t;
        // A lambda without captures converts to the plain function pointer that pthread_create
        // needs, so fn travels as the void pointer argument.
        auto body = [](void* p) -> void* {
            (*static_cast<const std::function<void()>*>(p))();
            return nullptr;
        };
        ASSERT_EQ(0, pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)));
        // The thread uses the caller's fn and its captured references, so this function must not
        // return before it ends. Joining also makes the results written by fn visible here.
        pthread_join(t, nullptr);
        pthread_attr_destroy(&attr);
    }

    // levels arrays (or objects under key "a") around a number.
    std::string nested(size_t levels, bool objects = false)
    {
        // The number inside adds no level: two levels give [[1]], or {"a":{"a":1}} for objects.
        std::string open, close;
        for (size_t i = 0; i < levels; i++)
        {
            open += objects ? "{\"a\":" : "[";
            close += objects ? "}" : "]";
        }
        return open + "1" + close;
    }

    // Builds the value directly, so no parser can refuse its depth. The root is the first level
    // and the loop starts at 1: three levels give [[[]]].
    json deepValue(size_t levels)
    {
        json root = json::array();
        json* p = &root;
        for (size_t i = 1; i < levels; i++)
        {
            p->push_back(json::array());
            // Stays valid because each array receives just one element and so never moves it.
            p = &p->back();
        }
        return root;
    }
}

TEST(ConfigNesting, DocumentsDeeperThanTheLimitAreRefusedWithALogLine)
{
    struct Case
    {
        const char* name;
        std::string text;
        bool parses;
    };
    // The outer array counts as a level, so LIMIT - 1 inside it is exactly the limit. Two such
    // siblings open 511 levels in total but never more than 256 at once.
    const Case cases[] = {
        {"arrays at the limit", nested(LIMIT), true},
        {"arrays past the limit", nested(LIMIT + 1), false},
        {"objects at the limit", nested(LIMIT, true), true},
        {"objects past the limit", nested(LIMIT + 1, true), false},
        {"brackets inside strings do not nest", "{\"a\":\"" + std::string(5000, '[') + "\\\"{{{\"}", true},
        {"escaped quote keeps the string open", "[\"\\\"[[[\"," + nested(LIMIT - 1) + "]", true},
        {"siblings do not add up", "[" + nested(LIMIT - 1) + "," + nested(LIMIT - 1) + "]", true},
        {"sixteen thousand levels", nested(16000), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturingLogger log;
        JsonValue v;
        EXPECT_EQ(c.parses, v.parse(c.text.c_str()));
        // A refusal is logged exactly once, and accepted text must not produce the message at all.
        EXPECT_EQ(c.parses ? 0u : 1u, log.count(ILogger::error, "document nested deeper than 256 levels refused"));
    }
}

TEST(ConfigNesting, DeepDocumentsFromOutsideAreRefusedOnAnOrdinaryStack)
{
    const std::string deep = nested(16000);
    struct Case
    {
        const char* name;
        std::function<bool(const char*)> read;
        std::string text;
    };
    const Case cases[] = {
        {"group attachment", [](const char* t) { Group g; return g.deserialize(t); },
         R"({"type":0,"id":"g","_attached":)" + deep + "}"},
        {"external module configuration", [](const char* t) { ExternalModule m; return m.deserialize(t); },
         R"({"name":"m","configuration":)" + deep + "}"},
        {"policy", [](const char* t) { EnginePolicy p; return p.deserialize(t); }, R"({"x":)" + deep + "}"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Starts as true so that a thread that never ran shows up as a failure.
        bool read = true;
        onOneMegabyteStack([&] { read = c.read(c.text.c_str()); });
        EXPECT_FALSE(read);
    }

    // The deepest document the limit lets through is read, copied, compared and written there.
    const std::string atLimit = R"({"type":0,"id":"g","_attached":)" + nested(LIMIT - 1) + "}";
    onOneMegabyteStack([&] {
        Group g;
        ASSERT_TRUE(g.deserialize(atLimit.c_str()));
        Group copy = g;
        EXPECT_TRUE(copy._attached == g._attached);
        Group again;
        // Reading the written text back shows that writing adds no level; one more would be
        // refused.
        ASSERT_TRUE(again.deserialize(copy.serialize().c_str()));
        EXPECT_EQ(g._attached.dump(), again._attached.dump());
        // Text nested too deep is replaced as a whole by the mask, while text at the limit is not.
        EXPECT_EQ(std::string("***"), redactSecrets(deep));
        EXPECT_NE(std::string("***"), redactSecrets(atLimit));
    });
}

TEST(ConfigNesting, RawMembersTooDeepAreNeitherCopiedNorWritten)
{
    onOneMegabyteStack([] {
        CapturingLogger log;
        Group g;
        g.id = "g";
        // Writing through json() goes around the depth check in parse(), so copying, comparing and
        // writing have to check for themselves.
        g._attached.json() = deepValue(20000);
        ExternalModule m;
        m.name = "m";
        m.configuration.json() = deepValue(LIMIT + 1);

        Group copy = g;
        EXPECT_TRUE(copy._attached.isNull());
        EXPECT_EQ("null", g._attached.dump());
        EXPECT_FALSE(copy._attached == g._attached);

        json written;
        to_json(written, g);
        EXPECT_TRUE(written["_attached"].is_null());
        // The too-deep configuration would show as nested brackets in the text; none may be left.
        EXPECT_EQ(std::string::npos, m.serialize().find("[["));
        // A lower bound, as one operation may inspect the value more than once.
        EXPECT_GE(log.count(ILogger::error, "nested deeper than 256 levels dropped"), 4u);

        // One level less is kept whole.
        m.configuration.json() = deepValue(LIMIT);
        ExternalModule mc = m;
        EXPECT_TRUE(mc.configuration == m.configuration);
    });
}
