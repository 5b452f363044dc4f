// The bridge object, the loop test over bridges and a bridging transmitter's ring of samples.

#include "Bridge.h"
#include "Group.h"

#include <gtest/gtest.h>

#include <numeric>
#include <utility>
#include <vector>

namespace
{
    struct GraphCase
    {
        const char* what;
        // Vertices are numbered from 0, so with 2 of them only 0 and 1 are valid ends of an edge.
        int vertices;
        std::vector<std::pair<int, int>> edges;
        bool cyclic;
    };
}

TEST(UndirectedGraphTest, FindsLoopsAndDoubledPairs)
{
    const GraphCase cases[] = {
        {"no vertices", 0, {}, false},
        {"lonely vertices", 3, {}, false},
        {"path of three", 3, {{0, 1}, {1, 2}}, false},
        {"two stars joined at a leaf", 5, {{0, 1}, {0, 2}, {2, 3}, {2, 4}}, false},
        {"pair joined twice", 2, {{0, 1}, {0, 1}}, true},
        {"pair joined twice, met from the second vertex", 3, {{2, 0}, {1, 2}, {2, 1}}, true},
        {"triangle", 3, {{0, 1}, {1, 2}, {2, 0}}, true},
        {"triangle as stars a-b-c then b-c", 3, {{0, 1}, {0, 2}, {1, 2}}, true},
        {"loop in the second component", 6, {{0, 1}, {2, 3}, {3, 4}, {4, 5}, {5, 2}}, true},
        {"edges out of range are ignored", 2, {{0, 1}, {0, 7}, {-1, 1}}, false},
    };
    for (const GraphCase& c : cases)
    {
        UndirectedGraph g(c.vertices);
        // Edges go in as listed, so the same graph can be tried in several orders.
        for (const auto& e : c.edges)
            g.addEdge(e.first, e.second);
        EXPECT_EQ(c.cyclic, g.isCyclic()) << c.what;
    }
}

TEST(BridgeTest, ConfiguresFromItsDocumentAndNamesGroupsWithoutRegardToCase)
{
    ConfigurationObjects::Bridge doc;
    ASSERT_TRUE(doc.deserialize(R"({"id":"br","name":"n","groups":["Alpha","beta"]})"));
    Bridge b;
    // Starts at a value other than the expected one, so the check for csUndefined shows that
    // configure wrote to it.
    ConfigurationObjects::BridgeCreationDetail::CreationStatus_t st = ConfigurationObjects::BridgeCreationDetail::csOk;
    ASSERT_TRUE(b.configure(&doc, &st));
    EXPECT_EQ(ConfigurationObjects::BridgeCreationDetail::csUndefined, st);
    EXPECT_EQ("br", b.getId());
    // The names keep their letter case and order; only the lookup in needsGroup ignores case.
    EXPECT_EQ((std::vector<std::string>{"Alpha", "beta"}), b.getGroups());
    EXPECT_TRUE(b.needsGroup("alpha"));
    EXPECT_TRUE(b.needsGroup("BETA"));
    EXPECT_FALSE(b.needsGroup("gamma"));
    EXPECT_FALSE(b.needsGroup(nullptr));
}

// The ring holds one second of the engine's format; what does not fit pushes out the oldest
// samples, and a read takes exactly what it asks for or nothing.
TEST(BridgingRingTest, KeepsTheNewestSamplesAndReadsWholeBlocks)
{
    Group::TransmissionEntry_t te;
    te._pcmBuffer.resize(8000);
    // 7800 samples and then 800 make 8600, which is 600 more than the ring's 8000. Each sample's
    // value is its position in the stream, so a value shows which samples survived.
    std::vector<int16_t> in(7800);
    std::iota(in.begin(), in.end(), int16_t(0));
    te.writeSamples(in.data(), in.size());
    std::vector<int16_t> more(800);
    std::iota(more.begin(), more.end(), int16_t(7800));
    te.writeSamples(more.data(), more.size());
    EXPECT_EQ(8000u, te._pcmReadable);

    std::vector<int16_t> out(8000);
    {
        // readSamplesNoLock leaves the locking to its caller. The scope ends before the next
        // writeSamples, which is called without the lock held.
        std::lock_guard<std::mutex> g(te._pcmBufferLock);
        // One more than is readable: the read must fail and take nothing, or the read of 8000
        // after it would fall short.
        EXPECT_FALSE(te.readSamplesNoLock(out.data(), 8001));
        ASSERT_TRUE(te.readSamplesNoLock(out.data(), 8000));
    }
    EXPECT_EQ(600, out.front());        // the 600 oldest are gone
    EXPECT_EQ(8599, out.back());
    EXPECT_EQ(0u, te._pcmReadable);

    // A single block larger than the ring leaves only its own newest part.
    std::vector<int16_t> huge(20000);
    // 20000 values still fit in int16_t, so none wraps. The newest 8000 are 12000 to 19999.
    std::iota(huge.begin(), huge.end(), int16_t(0));
    te.writeSamples(huge.data(), huge.size());
    {
        std::lock_guard<std::mutex> g(te._pcmBufferLock);
        ASSERT_TRUE(te.readSamplesNoLock(out.data(), 8000));
    }
    EXPECT_EQ(12000, out.front());
    EXPECT_EQ(19999, out.back());
}
