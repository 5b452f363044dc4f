// The group calls of the C API against a real engine on lo: what each answers at once in every
// library state, and which callbacks follow through the application's table.

#include "ApiCallFixture.h"
#include "SonvekConstants.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <mutex>
#include <string>
#include <vector>

using namespace ApiTest;

namespace
{
    // Allocations the calling thread will see fail, as they would when the host runs out of memory.
    thread_local int t_failingAllocations = 0;
}

void* operator new(std::size_t n)
{
    if (t_failingAllocations > 0)
    {
        t_failingAllocations--;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n != 0 ? n : 1))
        return p;
    throw std::bad_alloc();
}

// The replaced operator new takes its memory from malloc, so free is the matching release; an
// optimising build that inlines these sees only "new" meeting "free" and would warn of a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

namespace
{
    // Field numbers of the callback table (1-based, in the table's order).
    constexpr int GROUP_CREATED = 8;
    constexpr int GROUP_CREATE_FAILED = 9;
    constexpr int GROUP_DELETED = 10;
    constexpr int GROUP_CONNECTED = 11;
    constexpr int GROUP_DISCONNECTED = 13;
    constexpr int GROUP_JOINED = 14;
    constexpr int GROUP_JOIN_FAILED = 15;
    constexpr int GROUP_LEFT = 16;
    constexpr int GROUP_TX_FAILED = 28;

    const char* IDENTITY = R"({"nodeId":"{a5c8e2f0-1b2c-4d5e-8f90-123456789abd}","userId":"api-groups"})";

    std::string groupDocument(const std::string& id, const std::string& password)
    {
        return R"({"id":")" + id + R"(","type":1,"name":")" + id +
               R"(","rx":{"address":"239.7.8.1","port":31501},"tx":{"address":"239.7.8.1","port":31501},)" +
               R"("txAudio":{"encoder":1,"enabled":true},"audio":{"enabled":false},"cryptoPassword":")" + password +
               R"("})";
    }

    // The sixteen calls, each with arguments that would be accepted once started.
    struct GroupCall
    {
        const char* name;
        std::function<int()> call;
    };

    std::vector<GroupCall> allGroupCalls()
    {
        return {
            {"sonvekCreateGroup", [] { return sonvekCreateGroup(groupDocument("x", "").c_str()); }},
            {"sonvekDeleteGroup", [] { return sonvekDeleteGroup("x"); }},
            {"sonvekJoinGroup", [] { return sonvekJoinGroup("x"); }},
            {"sonvekLeaveGroup", [] { return sonvekLeaveGroup("x"); }},
            {"sonvekReconfigureGroup", [] { return sonvekReconfigureGroup("x", "{}"); }},
            {"sonvekBeginGroupTx", [] { return sonvekBeginGroupTx("x", 1, 0); }},
            {"sonvekBeginGroupTxAdvanced", [] { return sonvekBeginGroupTxAdvanced("x", "{}"); }},
            {"sonvekEndGroupTx", [] { return sonvekEndGroupTx("x"); }},
            {"sonvekSetGroupRxTag", [] { return sonvekSetGroupRxTag("x", 1); }},
            {"sonvekMuteGroupRx", [] { return sonvekMuteGroupRx("x"); }},
            {"sonvekUnmuteGroupRx", [] { return sonvekUnmuteGroupRx("x"); }},
            {"sonvekMuteGroupTx", [] { return sonvekMuteGroupTx("x"); }},
            {"sonvekUnmuteGroupTx", [] { return sonvekUnmuteGroupTx("x"); }},
            {"sonvekSetGroupRxVolume", [] { return sonvekSetGroupRxVolume("x", 1, 2); }},
            {"sonvekSetGroupRules", [] { return sonvekSetGroupRules("x", "{}"); }},
            {"sonvekUpdatePresenceDescriptor", [] { return sonvekUpdatePresenceDescriptor("", "{}", 1); }},
        };
    }

    class ApiGroupCallsTest : public ApiCallFixture
    {
    protected:
        ApiGroupCallsTest() : ApiCallFixture({"sv_api_groups", IDENTITY, "", ""}) {}

        // The group callbacks so far as (field, id, extra).
        std::vector<std::pair<int, std::string>> groupEvents(const std::string& id)
        {
            std::vector<std::pair<int, std::string>> v;
            for (const Call& c : Recorder::get().calls())
                if (c.field >= 8 && c.args.size() >= 2 && c.args[0] == id)
                    v.push_back({c.field, c.args.back().is_null() ? "<null>" : c.args.back().get<std::string>()});
            return v;
        }

        // Waits for the callback that a join of an unknown id gives: every call made before it
        // has been handled by then (one queue into the engine, one out of it).
        void barrier(const std::string& name)
        {
            const size_t before = count(GROUP_JOIN_FAILED, name);
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekJoinGroup(name.c_str()));
            ASSERT_TRUE(waitUntil([&] { return count(GROUP_JOIN_FAILED, name) > before; }));
        }

        std::string fieldsOf(const std::string& id)
        {
            std::string s;
            for (const auto& e : groupEvents(id))
                s += std::to_string(e.first) + " ";
            return s;
        }
    };
}

// Not initialised: -2; initialised but not started, and once a stop has begun: -5; nothing is
// queued, so no callback ever follows.
TEST_F(ApiGroupCallsTest, CallsAnswerTheLibraryStateAndQueueNothingOutsideStarted)
{
    for (const GroupCall& c : allGroupCalls())
        EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, c.call()) << c.name;
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekInitialize(_policy.c_str(), IDENTITY, _dir.c_str()));
    for (const GroupCall& c : allGroupCalls())
        EXPECT_EQ(SONVEK_RESULT_NOT_STARTED, c.call()) << c.name;
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekStart());
    for (const GroupCall& c : allGroupCalls())
        EXPECT_EQ(SONVEK_RESULT_OK, c.call()) << c.name;
    ASSERT_NO_FATAL_FAILURE(barrier("sentinel"));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekStop());
    for (const GroupCall& c : allGroupCalls())
        EXPECT_EQ(SONVEK_RESULT_NOT_STARTED, c.call()) << c.name;
    // Only the started round reached the engine: one creation and one failed join for "x".
    EXPECT_EQ(count(GROUP_CREATED, "x"), 1u);
    EXPECT_EQ(count(GROUP_JOIN_FAILED, "x"), 1u);
}

// An allocation failing inside an exported call never reaches the host: the call answers -4 with one
// error line naming it, and the library goes on answering.
TEST_F(ApiGroupCallsTest, AnAllocationFailureInsideACallAnswersGeneralFailure)
{
    sonvekSetLoggingOutputOverride(hook);
    ASSERT_NO_FATAL_FAILURE(startApi());
    const std::string doc = groupDocument("thrown", "");
    const std::string rules = R"({"rules":[)" + std::string(64, ' ') + "]}";
    const uint8_t blob[40] = {1, 2, 3};
    const std::string longId(64, 'i');
    const std::vector<GroupCall> calls = {
        {"sonvekCreateGroup", [&] { return sonvekCreateGroup(doc.c_str()); }},
        {"sonvekSetGroupRules", [&] { return sonvekSetGroupRules(longId.c_str(), rules.c_str()); }},
        {"sonvekSendGroupBlob", [&] { return sonvekSendGroupBlob(longId.c_str(), blob, sizeof(blob), "{}"); }},
        {"sonvekQueryGroupTimeline", [&] { return sonvekQueryGroupTimeline(longId.c_str(), rules.c_str()); }},
        {"sonvekSetLogTagExtension", [&] { return sonvekSetLogTagExtension(longId.c_str()); }},
    };
    for (const GroupCall& c : calls)
    {
        t_failingAllocations = 1;
        const int rc = c.call();
        t_failingAllocations = 0;
        EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, rc) << c.name;
        EXPECT_TRUE(waitUntil([&] { return hookCount(std::string(c.name) + " failed: std::bad_alloc") == 1; })) << c.name;
    }
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateGroup(doc.c_str()));
    EXPECT_TRUE(waitUntil([&] { return count(GROUP_CREATED, "thrown") == 1; }));
    EXPECT_EQ(count(GROUP_CREATED, longId), 0u);
}

// A host's group life through the C calls: create, join, leave, delete, each with its callbacks in
// order, and the unknown-id answers (join failed, transmit failed -9, silence for the rest).
TEST_F(ApiGroupCallsTest, GroupLifeThroughTheCallsGivesItsCallbacksInOrder)
{
    sonvekSetLoggingOutputOverride(hook);
    sonvekSetLogLevel(SONVEK_LOG_LEVEL_DEBUG);
    ASSERT_NO_FATAL_FAILURE(startApi());
    const std::string password(64, 'c');

    ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateGroup(groupDocument("g1", password).c_str()));
    ASSERT_TRUE(waitUntil([&] { return count(GROUP_CREATED, "g1") == 1; }));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekJoinGroup("g1"));
    ASSERT_TRUE(waitUntil([&] { return count(GROUP_JOINED, "g1") == 1 && count(GROUP_CONNECTED, "g1") == 1; }));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekLeaveGroup("g1"));
    ASSERT_TRUE(waitUntil([&] { return count(GROUP_LEFT, "g1") == 1 && count(GROUP_DISCONNECTED, "g1") >= 1; }))
        << fieldsOf("g1");
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekDeleteGroup("g1"));
    ASSERT_TRUE(waitUntil([&] { return count(GROUP_DELETED, "g1") == 1; })) << fieldsOf("g1");

    // Unknown ids: a null id is the empty id; only join and the two begins answer.
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekJoinGroup(nullptr));
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekLeaveGroup("g1"));
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekDeleteGroup("g1"));
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekEndGroupTx("g1"));
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekMuteGroupRx("g1"));
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekSetGroupRxVolume("g1", -3, 400));
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekBeginGroupTx("g1", 300, 65537));
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekBeginGroupTxAdvanced("g1", "{\"reBegin\":true}"));
    ASSERT_NO_FATAL_FAILURE(barrier("sentinel"));

    EXPECT_EQ(count(GROUP_JOIN_FAILED, ""), 1u);
    std::vector<std::pair<int, std::string>> g1 = groupEvents("g1");
    // Connection callbacks come once per link of the group; the life callbacks once each, in order.
    std::vector<int> fields;
    for (const auto& e : g1)
        if (e.first != GROUP_CONNECTED && e.first != GROUP_DISCONNECTED)
            fields.push_back(e.first);
    EXPECT_EQ(fields, (std::vector<int>{GROUP_CREATED, GROUP_JOINED, GROUP_LEFT, GROUP_DELETED, GROUP_TX_FAILED,
                                        GROUP_TX_FAILED}))
        << fieldsOf("g1");
    for (const auto& e : g1)
    {
        if (e.first != GROUP_TX_FAILED) continue;
        nlohmann::json d = nlohmann::json::parse(e.second)["groupTxDetail"];
        EXPECT_EQ(d["id"], "g1");
        EXPECT_EQ(d["status"], -9);
    }

    // The debug lines name the values as given; the group document never shows, its password least.
    EXPECT_EQ(hookCount("sonvekCreateGroup(-cfg-)"), 1u);
    EXPECT_EQ(hookCount(password), 0u);
    EXPECT_EQ(hookCount("sonvekBeginGroupTx(g1, 300, 65537)"), 1u);
    EXPECT_EQ(hookCount("sonvekSetGroupRxVolume(g1, -3, 400)"), 1u);
    EXPECT_EQ(hookCount("sonvekJoinGroup()"), 1u);
}

// The advanced begin reads its text before queueing: text that is not JSON is refused at once with
// -4 and its error line, and no callback follows; a document, even an empty one, is queued.
TEST_F(ApiGroupCallsTest, AdvancedBeginRefusesTextThatDoesNotParse)
{
    sonvekSetLoggingOutputOverride(hook);
    ASSERT_NO_FATAL_FAILURE(startApi());
    struct Case
    {
        const char* text;
        int rc;
    } cases[] = {
        {nullptr, SONVEK_RESULT_GENERAL_FAILURE},
        {"", SONVEK_RESULT_GENERAL_FAILURE},
        {"{\"priority\":", SONVEK_RESULT_GENERAL_FAILURE},
        {"not json", SONVEK_RESULT_GENERAL_FAILURE},
        {"{}", SONVEK_RESULT_OK},
        {"{\"reBegin\":true,\"priority\":7}", SONVEK_RESULT_OK},
    };
    size_t refused = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(c.rc, sonvekBeginGroupTxAdvanced("nope", c.text));
        refused += (c.rc != SONVEK_RESULT_OK);
    }
    ASSERT_NO_FATAL_FAILURE(barrier("sentinel"));
    // Only the two accepted documents reached the engine, each answered for the unknown id.
    EXPECT_EQ(count(GROUP_TX_FAILED, "nope"), 2u);
    EXPECT_TRUE(waitUntil([&] { return hookCount("failed to deserialize group tx advanced params") == refused; }));
    EXPECT_EQ(count(GROUP_CREATE_FAILED, "nope"), 0u);
}
