/*
 * Pins down intrusive reference counting by letting each tracked object bump an outside counter
 * from its destructor. A new object starts at zero references, so it has to be acquired before a
 * release can delete it. The counter is declared ahead of the objects, so it is still readable
 * once they are gone.
 */
#include "RefPtr.h"
#include "ReferenceCountedObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
    struct Tracked : ReferenceCountedObject
    {
        explicit Tracked(std::atomic<int>* deletions) : _deletions(deletions) {}
        ~Tracked() override { ++*_deletions; }
        std::atomic<int>* _deletions;
    };
}

TEST(ReferenceCount, StartsAtZeroAndLastReleaseDeletes)
{
    std::atomic<int> deletions{0};
    auto* t = new Tracked(&deletions);
    EXPECT_EQ(0, t->getRefCount());
    t->__add_a_reference();
    t->__add_a_reference();
    t->__release_a_reference();
    EXPECT_EQ(0, deletions);
    EXPECT_EQ(1, t->getRefCount());
    t->__release_a_reference();
    EXPECT_EQ(1, deletions);
}

TEST(ReferenceCount, RefPtrHoldsOneReferencePerCopy)
{
    std::atomic<int> deletions{0};
    auto* t = new Tracked(&deletions);
    {
        RefPtr<Tracked> a(t);
        EXPECT_EQ(1, t->getRefCount());
        {
            RefPtr<Tracked> b = a;
            RefPtr<Tracked> c;
            c = b;
            EXPECT_EQ(3, t->getRefCount());
            // a, b and c hold three references; the move empties c and hands its reference to d,
            // so the count stays at three.
            RefPtr<Tracked> d = std::move(c);
            EXPECT_FALSE(c);
            EXPECT_EQ(3, t->getRefCount());
        }
        EXPECT_EQ(1, t->getRefCount());
        // With a count of one, releasing before acquiring would delete the object that a is about
        // to keep.
        a = a;
        EXPECT_EQ(1, t->getRefCount());
    }
    EXPECT_EQ(1, deletions);

    // adopt takes over a reference already held; detach hands one back.
    auto* u = new Tracked(&deletions);
    u->__add_a_reference();
    RefPtr<Tracked> owner = RefPtr<Tracked>::adopt(u);
    EXPECT_EQ(1, u->getRefCount());
    Tracked* raw = owner.detach();
    EXPECT_EQ(1, raw->getRefCount());
    // detach left owner empty, so this reset releases nothing and the object survives with one
    // reference.
    owner.reset();
    EXPECT_EQ(1, deletions);
    raw->__release_a_reference();
    EXPECT_EQ(2, deletions);
}

TEST(ReferenceCount, ConcurrentLastReleasesDeleteExactlyOnce)
{
    std::atomic<int> deletions{0};
    constexpr int rounds = 500;
    for (int i = 0; i < rounds; i++)
    {
        auto* t = new Tracked(&deletions);
        t->__add_a_reference();
        t->__add_a_reference();
        // Holds the other thread back until both are running, so that the two releases can
        // overlap.
        std::atomic<bool> go{false};
        std::thread other([&] {
            while (!go.load())
            {
            }
            t->__release_a_reference();
        });
        go = true;
        t->__release_a_reference();
        other.join();
    }
    EXPECT_EQ(rounds, deletions);
}
