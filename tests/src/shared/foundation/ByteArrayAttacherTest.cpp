/*
 * Checks that a ByteArray copy is independent of its source and that an Attacher deletes each
 * attachment once. The attachments raise a shared counter in their destructor, so the totals show
 * what has been deleted at each step.
 */
#include "Attacher.h"
#include "ByteArray.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
    std::vector<uint8_t> contents(const ByteArray& b)
    {
        return std::vector<uint8_t>(b.getBuffer(), b.getBuffer() + b.getSize());
    }

    struct CountedAttachment : Attacher::Attachment
    {
        explicit CountedAttachment(int* deleted) : _deleted(deleted) {}
        ~CountedAttachment() override { ++*_deleted; }
        int* _deleted;
    };
}

TEST(ByteArray, AppendAssignAndCopy)
{
    const uint8_t a[] = {1, 2, 3};
    const uint8_t b[] = {4, 5};
    ByteArray ba(a, sizeof(a));
    ba.append(b, sizeof(b));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5}), contents(ba));

    ByteArray copy(ba);
    EXPECT_NE(ba.getBuffer(), copy.getBuffer());
    EXPECT_EQ(contents(ba), contents(copy));

    ba.assign(b, sizeof(b));
    EXPECT_EQ((std::vector<uint8_t>{4, 5}), contents(ba));
    // The copy keeps its five bytes although the source now holds two.
    EXPECT_EQ(5u, copy.getSize());

    ba.clear();
    EXPECT_EQ(0u, ba.getSize());
    EXPECT_EQ(nullptr, ba.getBuffer());

    ByteArray empty;
    ByteArray emptyCopy(empty);
    EXPECT_EQ(0u, emptyCopy.getSize());
}

TEST(Attacher, OwnsEachAttachmentOnce)
{
    int deleted = 0;
    {
        Attacher at;
        auto* a = new CountedAttachment(&deleted);
        auto* b = new CountedAttachment(&deleted);
        at.addAttachment(a);
        // The same pointer again: a second entry would lead to a double delete.
        at.addAttachment(a);
        at.addAttachment(b);
        EXPECT_EQ(2u, at.getAttachments()->size());

        // Lives on the stack, so removing an attachment the attacher doesn't hold must not delete
        // it.
        CountedAttachment stranger(&deleted);
        at.removeAttachment(&stranger);
        EXPECT_EQ(2u, at.getAttachments()->size());
        EXPECT_EQ(0, deleted);

        at.removeAttachment(a);
        // Removal deletes the attachment at once.
        EXPECT_EQ(1, deleted);
        EXPECT_EQ(b, at.getAttachments()->front());
    }
    // b went with the attacher, stranger with its scope.
    EXPECT_EQ(3, deleted);
}
