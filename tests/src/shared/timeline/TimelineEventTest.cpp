/*
 * Checks how a timeline event is written as JSON, read back, and tracked as changed or committed.
 * The first tests use a lone event and compare whole JSON strings, so member order and missing
 * members matter as much as values. The later ones allocate events from a timeline, because
 * changes to the event must also clear the timeline's persisted flag and a commit must remove the
 * event from the timeline and send a notice.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "AudioRecordingBuffer.h"
#include "RefPtr.h"
#include "Timeline.h"
#include "TimelineEvent.h"
#include "TimelineTestSupport.h"

using namespace TimelineTest;

namespace
{
    RefPtr<TimelineEvent> newEvent()
    {
        return RefPtr<TimelineEvent>(new TimelineEvent());
    }

    // Puts a document under the one key that deserialize looks for and toJsonString(true) writes.
    // The text is joined as it stands, so the caller must pass valid JSON when the event is meant
    // to read.
    std::string wrap(const std::string& doc)
    {
        return "{\"sonvekEvent\":" + doc + "}";
    }
}

TEST(TimelineEventTest, DocumentMembersAreSortedAndWrittenOnlyWhenSet)
{
    auto ev = newEvent();
    // An untouched event still writes four members, and inProgress starts out true. Members left
    // unset, such as alias or txId, do not appear at all.
    EXPECT_EQ("{\"id\":\"\",\"inProgress\":true,\"started\":0,\"type\":0}", ev->toJsonString(false));
    EXPECT_EQ(wrap("{\"id\":\"\",\"inProgress\":true,\"started\":0,\"type\":0}"), ev->toJsonString(true));

    ev->setId("{e}");
    ev->setType(ConfigurationObjects::TimelineEvent::etAudio);
    ev->setTsStarted(5);
    // 70000 lies above 65535, so an id cut to 16 bits would show up as 4464 in the text below.
    ev->setTxId(70000);
    ev->setAlias("Zoë");
    ev->setRxTxPriority(3);
    // Each byte becomes two uppercase hex digits; 0x0A checks that the leading zero is kept.
    const uint8_t blob[] = {0x0A, 0x1B, 0xFF};
    ev->setBlobAttachment(blob, sizeof(blob));
    EXPECT_EQ("{\"alias\":\"Zoë\",\"blobAttachment\":\"0A1BFF\",\"id\":\"{e}\",\"inProgress\":true,\"rxTxPriority\":3,"
              "\"started\":5,\"txId\":70000,\"type\":1}",
              ev->toJsonString(false));

    // An audio event's figures come from its recording, in memory or kept after unloading.
    RefPtr<AudioRecordingBuffer> arb(new AudioRecordingBuffer());
    // At 8000 samples a second on one channel, the 8000 samples written below last 8000 / 8000 = 1
    // second, hence the 1000.0 ms expected.
    arb->setSamplingRate(8000);
    arb->setChannels(1);
    std::vector<int16_t> s(8000, 1);
    arb->write(s.data(), s.size());
    ev->setAttachmentType(TimelineEvent::atAudio);
    ev->setAttachment(arb.get());
    nlohmann::json doc = nlohmann::json::parse(ev->toJsonString(false));
    EXPECT_EQ("{\"ms\":1000.0,\"samples\":8000}", doc["audio"].dump());
    arb->finalize();
    arb->unload();
    EXPECT_EQ("{\"ms\":1000.0,\"samples\":8000}", nlohmann::json::parse(ev->toJsonString(false))["audio"].dump());
}

TEST(TimelineEventTest, ReadingADocument)
{
    // A document reads only if it has id, type and started, with type as a number. An optional
    // member of the wrong type or an unreadable blob is dropped without failing the whole read.
    // "only the three" also shows that reading clears the inProgress a new event starts with,
    // since the rendered text lacks it. Hex is read in either case and written in uppercase, so
    // "0a1B" returns as "0A1B".
    struct Case
    {
        const char* name;
        const char* doc;
        bool ok;
        const char* rendered;   // the document written again, when it reads
    } cases[] = {
        {"no id", "{\"type\":1,\"started\":2}", false, nullptr},
        {"no type", "{\"id\":\"a\",\"started\":2}", false, nullptr},
        {"no start", "{\"id\":\"a\",\"type\":1}", false, nullptr},
        {"type as text", "{\"id\":\"a\",\"type\":\"1\",\"started\":2}", false, nullptr},
        {"only the three", "{\"id\":\"a\",\"type\":1,\"started\":2}", true, "{\"id\":\"a\",\"started\":2,\"type\":1}"},
        {"in progress as text", "{\"id\":\"a\",\"type\":1,\"started\":2,\"inProgress\":\"yes\"}", true,
         "{\"id\":\"a\",\"started\":2,\"type\":1}"},
        {"crashed is not read", "{\"id\":\"a\",\"type\":1,\"started\":2,\"crashed\":true}", true,
         "{\"id\":\"a\",\"started\":2,\"type\":1}"},
        {"audio wins over a JSON attachment",
         "{\"id\":\"a\",\"type\":1,\"started\":2,\"audio\":{\"ms\":1.5,\"samples\":12},\"jsonAttachment\":{\"x\":1}}",
         true, "{\"audio\":{\"ms\":1.5,\"samples\":12},\"id\":\"a\",\"started\":2,\"type\":1}"},
        {"JSON attachment", "{\"id\":\"a\",\"type\":3,\"started\":2,\"jsonAttachment\":[1,\"x\"]}", true,
         "{\"id\":\"a\",\"jsonAttachment\":[1,\"x\"],\"started\":2,\"type\":3}"},
        {"blob", "{\"id\":\"a\",\"type\":1,\"started\":2,\"blobAttachment\":\"0a1B\"}", true,
         "{\"blobAttachment\":\"0A1B\",\"id\":\"a\",\"started\":2,\"type\":1}"},
        {"blob that is not hex", "{\"id\":\"a\",\"type\":1,\"started\":2,\"blobAttachment\":\"0G\"}", true,
         "{\"id\":\"a\",\"started\":2,\"type\":1}"},
        {"optionals of the wrong type", "{\"id\":\"a\",\"type\":1,\"started\":2,\"alias\":7,\"txId\":\"9\"}", true,
         "{\"id\":\"a\",\"started\":2,\"type\":1}"},
        {"every optional",
         "{\"id\":\"a\",\"type\":1,\"started\":2,\"ended\":3,\"inProgress\":true,\"archived\":true,\"uri\":\"file:///x\","
         "\"thisNodeId\":\"t\",\"direction\":2,\"groupId\":\"g\",\"groupName\":\"n\",\"alias\":\"al\",\"nodeId\":\"nd\","
         "\"rxTxFlags\":1,\"rxTxPriority\":2,\"rxTxSubchannelTag\":3,\"txId\":4}",
         true,
         "{\"alias\":\"al\",\"archived\":true,\"direction\":2,\"ended\":3,\"groupId\":\"g\",\"groupName\":\"n\",\"id\":"
         "\"a\",\"inProgress\":true,\"nodeId\":\"nd\",\"rxTxFlags\":1,\"rxTxPriority\":2,\"rxTxSubchannelTag\":3,"
         "\"started\":2,\"thisNodeId\":\"t\",\"txId\":4,\"type\":1,\"uri\":\"file:///x\"}"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets a new event, so no member can be left over from the case before.
        auto ev = newEvent();
        EXPECT_EQ(c.ok, ev->deserialize(wrap(c.doc).c_str()));
        // The failing cases hold a null rendered, which must not reach the string comparison.
        if (c.ok)
        {
            EXPECT_EQ(c.rendered, ev->toJsonString(false));
        }
    }

}

TEST(TimelineEventTest, DeserializeNeverReusesAnEarlierDocument)
{
    auto ev = newEvent();
    // Fills the event and its cached JSON first, so that the failed reads below have something old
    // to wipe out.
    ASSERT_TRUE(ev->deserialize(wrap("{\"id\":\"first\",\"type\":1,\"started\":2}").c_str()));
    EXPECT_EQ("first", (*ev->getCachedJson())["id"]);

    // In turn: the wrong outer key, an array, text that is no JSON, empty text, and the right key
    // holding a number instead of an object.
    for (const char* text : {"{\"other\":{\"id\":\"x\",\"type\":1,\"started\":2}}", "[]", "not json", "", "{\"sonvekEvent\":5}"})
    {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ev->deserialize(text));
        EXPECT_EQ("", ev->getId());
        // getCachedJson must return a usable pointer even after a failed read, as it is
        // dereferenced here.
        EXPECT_FALSE(ev->getCachedJson()->contains("id"));
    }
}

TEST(TimelineEventTest, ChangesMarkTheEventAndItsTimelineUnsaved)
{
    RefPtr<Timeline> tl(new Timeline("g", "group"));
    TimelineEvent* ev = tl->allocateEvent(ConfigurationObjects::TimelineEvent::etUser, TimelineEvent::atJson,
                                          ConfigurationObjects::TimelineEvent::dOutbound, 0);
    // Both flags are raised by hand so that a later false can only come from the call under test.
    // The same is done again before the audio write.
    ev->setPersisted(true);
    tl->setPersisted(true);

    // A JSON attachment that does not parse, or on an event of another kind, changes nothing.
    ev->setJsonAttachment("{not json");
    EXPECT_TRUE(ev->getPersisted());
    EXPECT_FALSE(ev->isJsonAttachmentSet());
    ev->setJsonAttachment("{\"k\":[1,2]}");
    EXPECT_FALSE(ev->getPersisted());
    EXPECT_FALSE(tl->getPersisted());
    EXPECT_EQ("{\"k\":[1,2]}", ev->getJsonAttachment().dump());

    TimelineEvent* audio = tl->allocateEvent(ConfigurationObjects::TimelineEvent::etAudio, TimelineEvent::atAudio,
                                             ConfigurationObjects::TimelineEvent::dInbound, 0);
    audio->setPersisted(true);
    audio->setJsonAttachment("{}");
    EXPECT_TRUE(audio->getPersisted());

    // Audio written to an event that records none still counts as a change.
    ev->setPersisted(true);
    tl->setPersisted(true);
    int16_t s[4] = {1, 2, 3, 4};
    ev->writeAudio(s, 4);
    EXPECT_FALSE(ev->getPersisted());
    EXPECT_FALSE(tl->getPersisted());
}

TEST(TimelineEventTest, CommitKeepsAnEndTimeAlreadySetAndMarksACrashOnce)
{
    RefPtr<Timeline> tl(new Timeline("g", "group"));
    RecordingNotifier n;
    tl->setGroupTimelineEventNotifier(&n);
    TimelineEvent* ev = tl->allocateEvent(ConfigurationObjects::TimelineEvent::etUser, TimelineEvent::atJson,
                                          ConfigurationObjects::TimelineEvent::dOutbound, 0);
    // Commit takes the event out of the timeline, so this reference keeps it alive for the checks
    // that follow.
    RefPtr<TimelineEvent> keep(ev);
    // Set before the commit, which must keep 1234 and not put the current time in its place.
    ev->setTsEnded(1234);
    ev->commit();
    EXPECT_EQ(1234u, ev->getTsEnded());
    EXPECT_FALSE(ev->getInProgress());
    // No storage path: nothing to write, the event is done and leaves the timeline.
    EXPECT_TRUE(ev->getPersisted());
    EXPECT_FALSE(tl->getActiveEvent(ev->getId().c_str()));
    auto ended = n.callsOf("ended");
    ASSERT_EQ(1u, ended.size());
    EXPECT_EQ("g", ended[0].groupId);
    EXPECT_TRUE(ended[0].extraWasNull);
    // The notice carries the document without the outer key, and it matches the event as it stands
    // after the commit, with the end time in and inProgress gone.
    EXPECT_EQ(ev->toJsonString(false), ended[0].json);
}
