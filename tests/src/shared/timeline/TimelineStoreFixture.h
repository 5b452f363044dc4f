/*
 * Gives each recording store test a fresh temporary directory, database, task queue and notifier,
 * and the means to drive a timeline manager over them. A test calls startManager first, then
 * timeline, then one of the commit helpers, which wait for the queue so that the file and row can
 * be inspected at once. The manager, the timelines and the queued tasks share one database
 * connection and one queue. TearDown therefore takes them apart in a fixed order and finally uses
 * closing the database as a check for leaked statements.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "AudioRecordingBuffer.h"
#include "ConfigurationObjectsPolicy.h"
#include "DatabaseCleaningNotice.h"
#include "RefPtr.h"
#include "TaskExecutor.h"
#include "Timeline.h"
#include "TimelineEvent.h"
#include "TimelineManager.h"
#include "TimelineTestSupport.h"

// A store over a real database file with the engine's schema, a real "slowIo" queue and a
// notifier that records what it hears.
class TimelineStoreTest : public ::testing::Test
{
protected:
    // The cleaning notice is a plain function pointer with no object to go with it, so both the
    // counter and the function are static. It is atomic because the notice can come from the
    // queue's thread while the test reads the count.
    static std::atomic<int> cleanings;
    static void countCleaning() { cleanings++; }

    static void SetUpTestSuite() { TimelineTest::ecIdentity(); }

    void SetUp() override
    {
        _root = _dir.file("store");
        _dbFile = _dir.file("primary.sqlite");
        _db = TimelineTest::openDatabase(_dbFile);
        _io.setName("slowIo");
        _io.start(TaskExecutor::DT_NORMAL);
        cleanings = 0;
        TimelineDatabase::setCleaningNotice(&TimelineStoreTest::countCleaning);
    }

    void TearDown() override
    {
        // Queued tasks may hold events and statements, so they run to the end first. Timelines go
        // before their manager, and the queue stops only when nobody is left to submit to it.
        drainIo();
        _timelines.clear();
        _manager.reset();
        _io.stop();
        TimelineDatabase::setCleaningNotice(nullptr);
        if (_db != nullptr)
        {
            // sqlite3_close refuses with SQLITE_BUSY while a prepared statement is not finalized,
            // which turns a forgotten statement into a test failure.
            EXPECT_EQ(SQLITE_OK, sqlite3_close(_db)) << "a statement was left open";
        }
    }

    // Signing with the EC identity, given as store references.
    ConfigurationObjects::EnginePolicyTimelines policy()
    {
        ConfigurationObjects::EnginePolicyTimelines p;
        p.storageRoot = _root;
        p.security.certificate = "@certstore://ec";
        p.security.key = "@certstore://ec";
        return p;
    }

    // May be called again within a test: the old timelines and manager are dropped, while the
    // database and its rows stay. Timeline pointers obtained earlier are no longer valid
    // afterwards.
    void startManager(const ConfigurationObjects::EnginePolicyTimelines& p, bool maintenance = false)
    {
        _timelines.clear();
        _manager.reset(new TimelineManager());
        _manager->setIoTe(&_io);
        _manager->setThisNodeId("{00000000-0000-0000-0000-0000000000aa}");
        _manager->setGroupTimelineEventNotifier(&_notifier);
        ASSERT_TRUE(_manager->configure(&p, _db, maintenance));
        ASSERT_TRUE(_manager->start());
    }

    Timeline* timeline(const char* groupId)
    {
        Timeline* tl = _manager->allocateTimeline(groupId, "group name");
        // Adopting takes over the reference that allocateTimeline returned instead of adding one.
        // The raw pointer handed to the test stays good as long as _timelines keeps its entry.
        _timelines.push_back(RefPtr<Timeline>::adopt(tl));
        return tl;
    }

    void drainIo()
    {
        if (_io.getIsRunning())
        {
            // An empty task is queued and waited for; as tasks run in order, everything submitted
            // before it is done on return. A stopped queue would not run it, hence the check.
            _io.submitAndWait("drain", [] {});
        }
    }

    RefPtr<TimelineEvent> commitJsonEvent(Timeline* tl, const char* attachment = "{\"note\":\"hello\"}")
    {
        RefPtr<TimelineEvent> ev(tl->allocateEvent(ConfigurationObjects::TimelineEvent::etUser, TimelineEvent::atJson,
                                                   ConfigurationObjects::TimelineEvent::dOutbound, 0));
        ev->setJsonAttachment(attachment);
        ev->commit();
        drainIo();
        return ev;
    }

    RefPtr<TimelineEvent> commitAudioEvent(Timeline* tl, size_t samples, int rate = 8000, int channels = 1,
                                           bool drain = true)
    {
        RefPtr<TimelineEvent> ev(tl->allocateEvent(ConfigurationObjects::TimelineEvent::etAudio, TimelineEvent::atAudio,
                                                   ConfigurationObjects::TimelineEvent::dInbound, 10000000));
        AudioRecordingBuffer* arb = dynamic_cast<AudioRecordingBuffer*>(ev->getAttachment());
        arb->setSamplingRate(rate);
        arb->setChannels(channels);
        std::vector<int16_t> s(samples);
        // Gives a repeatable sawtooth between -8000 and 7999: index 0 yields -8000, index 1 yields
        // -7869, and index 123 wraps round to -7887. The subtraction is unsigned, and the cast to
        // 16 bits brings the negative values back.
        for (size_t i = 0; i < samples; i++)
            s[i] = static_cast<int16_t>((i * 131) % 16000 - 8000);
        ev->setAlias("talker");
        ev->setNodeId("{00000000-0000-0000-0000-0000000000bb}");
        ev->writeAudio(s.data(), s.size());
        ev->commit();
        if (drain)
            drainIo();
        return ev;
    }

    std::string pathOf(const TimelineEvent* ev) { return ev->getUri().substr(7); }

    // Members are destroyed from the last to the first, so the directory declared here outlives
    // everything that keeps files in it.
    TimelineTest::TempDir _dir;
    std::string _root;
    std::string _dbFile;
    sqlite3* _db = nullptr;
    TaskExecutor _io;
    TimelineTest::RecordingNotifier _notifier;
    std::unique_ptr<TimelineManager> _manager;
    std::vector<RefPtr<Timeline>> _timelines;
};
