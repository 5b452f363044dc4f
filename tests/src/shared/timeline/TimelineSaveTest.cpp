/*
 * Checks what saving a timeline event leaves behind and what reading it back gives: a file under
 * the storage root, a row in timeline_events, the persisted flag and the memory count. A test
 * starts a manager over the fixture's database and queue, commits or saves an event, waits for the
 * queue to drain and then looks at file, row and log. Draining has to come before looking, because
 * the file and the row are written by queued tasks. Outside programs such as openssl, python3,
 * soxi and sqlite3 judge many of the results, so a mistake shared by the engine's writer and
 * reader would still show.
 */
#include "TimelineStoreFixture.h"

#include <nlohmann/json.hpp>

#include "EventSigner.h"
#include "RiffUtils.h"
#include "SonvekSemaphore.h"

using namespace TimelineTest;

// The fixture only declares this static counter, so it needs one definition in the program. SetUp
// puts it back to zero, which lets each test compare it with an absolute number.
std::atomic<int> TimelineStoreTest::cleanings{0};

TEST_F(TimelineStoreTest, CommittedAudioEventIsASignedWaveFileAndARow)
{
    startManager(policy());
    Timeline* tl = timeline("alpha");
    RefPtr<TimelineEvent> ev = commitAudioEvent(tl, 8000);
    const std::string fn = pathOf(ev.get());
    EXPECT_EQ(_root + "/alpha/" + ev->getId() + ".wav", fn);

    // Chunk by chunk, by a walker of its own.
    const std::string range = _dir.file("range"), cert = _dir.file("cert.pem"), sig = _dir.file("sig.bin");
    std::string out;
    ASSERT_EQ(0, run("python3 " + shellQuote(scriptPath("riff_walk.py")) + " " + fn + " --range " + range + " --cert " +
                         cert + " --sig " + sig,
                     &out));
    nlohmann::json w = nlohmann::json::parse(out);
    EXPECT_TRUE(w["errors"].empty()) << out;
    ASSERT_EQ(5u, w["chunks"].size());
    // The RIFF size field leaves out the first eight bytes of the file, the four of the tag and
    // the four of the field itself, hence the 8.
    EXPECT_EQ(w["length"].get<uint64_t>() - 8, w["riffSize"].get<uint64_t>());

    // The store reference was resolved: the file carries the certificate itself.
    EXPECT_EQ(ecIdentity().certPem, readFile(cert));
    ASSERT_EQ(0, run("openssl x509 -in " + cert + " -noout -pubkey > " + _dir.file("pub.pem")));
    // The public key comes from the certificate inside the file and openssl does the checking, so
    // the engine's own verification plays no part in the result.
    EXPECT_EQ(0, run("openssl dgst -sha256 -verify " + _dir.file("pub.pem") + " -signature " + sig + " " + range, &out))
        << out;

    ASSERT_EQ(0, run("soxi " + fn, &out));
    EXPECT_NE(std::string::npos, out.find("Sample Rate    : 8000")) << out;
    EXPECT_NE(std::string::npos, out.find("Channels       : 1")) << out;
    // 8000 samples at 8000 per second on one channel make exactly one second, the same figure that
    // the "ended" notice below carries as 1000.0 ms.
    EXPECT_NE(std::string::npos, out.find("Duration       : 00:00:01.00")) << out;

    // In column order: no longer in progress, 8000 samples, then the alias and node id that
    // commitAudioEvent set, the group, and the numeric type and direction.
    EXPECT_EQ("0|8000|talker|{00000000-0000-0000-0000-0000000000bb}|alpha|1|1",
              sqliteCli(_dbFile, "SELECT in_progress, json_extract(metadata,'$.sonvekEvent.audio.samples'), alias, "
                                 "node_id, group_id, type, direction FROM timeline_events;"));
    // The row holds exactly the document of the file's "json" chunk.
    EXPECT_EQ(w["json"].get<std::string>(), sqliteCli(_dbFile, "SELECT metadata FROM timeline_events;"));

    auto ended = _notifier.callsOf("ended");
    ASSERT_EQ(1u, ended.size());
    EXPECT_EQ("alpha", ended[0].groupId);
    EXPECT_EQ(1000.0, nlohmann::json::parse(ended[0].json)["audio"]["ms"].get<double>());
    EXPECT_EQ(1, cleanings.load());
    // The samples' memory is given back once the event is saved, even though ev still refers to
    // the event here.
    EXPECT_EQ(0u, _manager->getUsedMemBytes());
}

TEST_F(TimelineStoreTest, SignedJsonEventVerifiesOverPythonsRendering)
{
    // This time the certificate and key are PEM text rather than store references, and the key is
    // RSA rather than EC.
    auto p = policy();
    p.security.certificate = rsaIdentity().certPem;
    p.security.key = rsaIdentity().keyPem;
    startManager(p);
    Timeline* tl = timeline("beta");
    // The attachment gathers what two JSON writers could render differently: non-ASCII text, a
    // fraction, null, and an inner object whose keys are not in alphabetical order. The signature
    // only verifies if Python arrives at the same bytes.
    RefPtr<TimelineEvent> ev = commitJsonEvent(tl, "{\"text\":\"Grüße, 東京\",\"n\":[1,2.5,null],\"z\":{\"b\":1,\"a\":2}}");

    const std::string fn = pathOf(ev.get());
    std::string out;
    EXPECT_EQ(0, run("python3 " + shellQuote(scriptPath("json_event_check.py")) + " " + fn, &out)) << out;
    EXPECT_EQ("verified\n", out);
    EXPECT_EQ(readFile(fn), sqliteCli(_dbFile, "SELECT metadata FROM timeline_events;"));

    // Without signing material the file holds the event alone.
    p.disableSigningAndVerification = true;
    // Starting again replaces the manager and drops the earlier timelines, so tl must not be used
    // after this. The certificate and key are still in the policy; the flag alone turns signing
    // off.
    startManager(p);
    ev = commitJsonEvent(timeline("gamma"));
    nlohmann::json doc = nlohmann::json::parse(readFile(pathOf(ev.get())));
    EXPECT_EQ(1u, doc.size());
    EXPECT_TRUE(doc.contains("sonvekEvent"));
}

TEST_F(TimelineStoreTest, AFailedWriteLeavesTheEventUnsavedUntilTheNextSave)
{
    auto p = policy();
    p.disableSigningAndVerification = true;
    startManager(p);

    for (bool audio : {false, true})
    {
        SCOPED_TRACE(audio ? "audio" : "json");
        const char* group = audio ? "audio-group" : "json-group";
        Timeline* tl = timeline(group);
        // The directory is removed after the timeline is allocated and before the event is
        // committed, so the write finds no place for its file.
        ASSERT_EQ(0, run("rm -rf " + shellQuote(_root + "/" + group)));

        CapturingLogger log;
        RefPtr<TimelineEvent> ev = audio ? commitAudioEvent(tl, 800) : commitJsonEvent(tl);
        EXPECT_FALSE(ev->getPersisted());
        EXPECT_TRUE(log.contains("event " + ev->getId() + " not saved"));
        // A file that could not be written keeps the row out as well, so the database does not
        // list an event whose file is absent.
        EXPECT_EQ(0, countRows(_db, "WHERE event_id = '" + ev->getId() + "'"));
        // The timeline must still hand out the unsaved event, otherwise nothing could save it
        // later. The extra reference is given up again before the unload.
        RefPtr<TimelineEvent> stillListed = tl->getActiveEvent(ev->getId().c_str());
        EXPECT_TRUE(stillListed);
        stillListed.reset();

        // Once the directory is back, unloading the group's timeline writes file and row.
        ASSERT_EQ(0, run("mkdir -p " + shellQuote(_root + "/" + group)));
        _manager->unloadGroupTimeline(group);
        drainIo();
        EXPECT_TRUE(fileExists(pathOf(ev.get())));
        EXPECT_EQ(1, countRows(_db, "WHERE event_id = '" + ev->getId() + "' AND NOT in_progress"));
        if (audio)
        {
            int channels = 0, rate = 0;
            size_t count = 0;
            // Reading back all 800 samples shows that the failed write did not cost the event its
            // audio.
            ASSERT_TRUE(RiffUtils::readPcm16BitWaveFile(pathOf(ev.get()).c_str(), &channels, &rate, nullptr, &count,
                                                        nullptr, nullptr, false, nullptr, nullptr));
            EXPECT_EQ(800u, count);
        }
    }
    // The fixture's own timeline references have to go before the memory count can be expected to
    // reach zero.
    _timelines.clear();
    EXPECT_EQ(0u, _manager->getUsedMemBytes());
}

TEST_F(TimelineStoreTest, RunningAudioEventGetsARowAndNoFile)
{
    startManager(policy());
    Timeline* tl = timeline("alpha");
    RefPtr<TimelineEvent> ev(tl->allocateEvent(ConfigurationObjects::TimelineEvent::etAudio, TimelineEvent::atAudio,
                                               ConfigurationObjects::TimelineEvent::dOutbound, 1000000));
    dynamic_cast<AudioRecordingBuffer*>(ev->getAttachment())->setSamplingRate(8000);
    int16_t s[80] = {};
    ev->writeAudio(s, 80);
    // The event is saved without having been committed, so it is still running when its row is
    // written.
    EXPECT_TRUE(tl->save());
    drainIo();
    EXPECT_FALSE(fileExists(pathOf(ev.get())));
    // Both in-progress values are 1, the JSON true being read as 1. Node id and alias were never
    // set here and come out as empty fields between the separators.
    EXPECT_EQ("1|1|||0|0", sqliteCli(_dbFile, "SELECT in_progress, json_extract(metadata,'$.sonvekEvent.inProgress'), "
                                              "node_id, alias, rxtx_flags, tx_id FROM timeline_events;"));

    // Saved and unchanged: the next pass writes nothing.
    EXPECT_TRUE(tl->getPersisted());
    // The cleaning count serves as a write counter: a further row write would raise it, so an
    // equal number after the second save means the row was left alone.
    int before = cleanings.load();
    EXPECT_TRUE(tl->save());
    drainIo();
    EXPECT_EQ(before, cleanings.load());
}

TEST_F(TimelineStoreTest, SavesThatTheQueueDropsAreNotTakenForSaved)
{
    startManager(policy());
    Timeline* tl = timeline("alpha");

    // The file and row tasks wait behind a blocker and are discarded unrun. What they held goes
    // back: the event reference, the signer, the statement (TearDown closes the database only
    // when none is left open) and the hold on the samples.
    SonvekSemaphore release;
    ASSERT_TRUE(_io.submit("blocker", [&release] { release.wait(); }));
    // The last argument turns draining off. Waiting for the queue here would hang, since the
    // blocker ahead in the queue is released only further down.
    RefPtr<TimelineEvent> ev = commitAudioEvent(tl, 8000, 8000, 1, false);
    // Clearing must come before the notify; the other way round the file and row tasks could run
    // before they are discarded.
    _io.clear();
    release.notify();
    drainIo();
    EXPECT_FALSE(ev->getPersisted());
    EXPECT_FALSE(fileExists(pathOf(ev.get())));
    EXPECT_EQ(0, countRows(_db));
    // A count of one means that ev is the only counted reference left, so the discarded tasks have
    // let go of theirs.
    EXPECT_EQ(1, ev->getRefCount());
    AudioRecordingBuffer* arb = dynamic_cast<AudioRecordingBuffer*>(ev->getAttachment());
    EXPECT_FALSE(arb->getDeferUnload());
    // Unsaved samples stay in memory. They are freed when the last reference to the event goes, as
    // the next two lines show.
    EXPECT_EQ(80000u, _manager->getUsedMemBytes());
    ev.reset();
    EXPECT_EQ(0u, _manager->getUsedMemBytes());

    // A stopped queue takes nothing: the signed file is written here, the row is not.
    _io.stop();
    CapturingLogger log;
    ev = commitAudioEvent(timeline("beta"), 8000);
    EXPECT_TRUE(fileExists(pathOf(ev.get())));
    EXPECT_TRUE(log.contains("inline i/o, signed, event " + ev->getId()));
    EXPECT_TRUE(log.contains("database i/o for event " + ev->getId() + " could not be queued"));
    // The file alone is not enough: with its row missing, the event still counts as unsaved.
    EXPECT_FALSE(ev->getPersisted());
    EXPECT_EQ(0, countRows(_db));
}

TEST_F(TimelineStoreTest, RestoringChecksTheSignatureAndTheSigner)
{
    startManager(policy());
    Timeline* tl = timeline("alpha");
    RefPtr<TimelineEvent> ev = commitAudioEvent(tl, 8000);
    const std::string fn = pathOf(ev.get());

    RefPtr<TimelineEvent> restored(new TimelineEvent());
    // The timeline is set before restoring, because the signer is compared with that timeline's
    // certificate.
    restored->setTimeline(tl);
    ASSERT_TRUE(restored->restoreFromFile(fn.c_str(), true));
    EXPECT_EQ(ev->getId(), restored->getId());
    EXPECT_TRUE(restored->getPersisted());
    EXPECT_EQ(ev->toJsonString(false), restored->toJsonString(false));

    struct Case
    {
        const char* name;
        std::string file;
        const char* line;
    };
    // One byte of the samples changed.
    const std::string tampered = _dir.file("tampered.wav");
    {
        std::string bytes = readFile(fn);
        size_t data = bytes.find("data");
        // The chunk's tag and size take eight bytes, so this reaches byte 501 of the samples. With
        // two bytes to a sample, low byte first, that is the high byte of sample 250. Flipping one
        // bit leaves the file's length and structure as they were.
        bytes[data + 8 + 501] ^= 0x40;
        writeFile(tampered, bytes);
    }
    // A faithful file signed by someone else.
    const std::string foreign = _dir.file("foreign.wav");
    {
        // The file gets the event's own JSON and a valid signature by another key, so the
        // signature holds and only the certificate differs from the timeline's.
        EventSigner signer;
        ASSERT_TRUE(signer.init(otherIdentity().certPem.c_str(), otherIdentity().keyPem.c_str()));
        std::vector<int16_t> s(8000, 3);
        std::string json = ev->toJsonString(true);
        ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(foreign.c_str(), 1, 8000, s.data(), s.size(), json.c_str(), &signer));
    }
    const Case cases[] = {
        {"samples changed", tampered, "failed signature verification!"},
        {"signed by another", foreign, "is not signed with this timeline's certificate"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturingLogger log;
        RefPtr<TimelineEvent> r(new TimelineEvent());
        r->setTimeline(tl);
        EXPECT_FALSE(r->restoreFromFile(c.file.c_str(), true));
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_TRUE(log.contains("failed to load event from '" + c.file + "'"));
        // Without verification the same file reads.
        EXPECT_TRUE(r->restoreFromFile(c.file.c_str(), false));
    }

    // Written while it was still running: it comes back ended and marked crashed.
    const std::string running = _dir.file("running.wav");
    // 1600 values over two channels are 800 per channel, which at 16000 per second last 50 ms. The
    // document claims 9.0 ms and one sample, so the expected 50.0 and 1600 can only come from the
    // wave data.
    std::vector<int16_t> s(1600, 5);
    const char* doc = "{\"sonvekEvent\":{\"audio\":{\"ms\":9.0,\"samples\":1},\"id\":\"r\",\"inProgress\":true,"
                      "\"started\":1,\"type\":1}}";
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(running.c_str(), 2, 16000, s.data(), s.size(), doc, nullptr));
    RefPtr<TimelineEvent> r(new TimelineEvent());
    ASSERT_TRUE(r->restoreFromFile(running.c_str(), false));
    EXPECT_FALSE(r->getInProgress());
    EXPECT_TRUE(r->getCrashed());
    EXPECT_TRUE(r->getPersisted());
    EXPECT_EQ("{\"audio\":{\"ms\":50.0,\"samples\":1600},\"crashed\":true,\"id\":\"r\",\"started\":1,\"type\":1}",
              r->toJsonString(false));
}
