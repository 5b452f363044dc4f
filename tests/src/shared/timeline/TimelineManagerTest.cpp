/*
 * Runs a timeline manager against a real directory tree and SQLite database, and checks that event
 * files, table rows and notices stay in step. Most tests start a manager with an adjusted policy,
 * store events through a timeline or place files by hand, trigger grooming, rebuilding or
 * stopping, and then look at disk, table, log and notifier. Grooming work passes through the I/O
 * executor, so drainIo must come between the trigger and the checks.
 */
#include "TimelineStoreFixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "SonvekSemaphore.h"
#include "UtilsFiles.h"

using namespace TimelineTest;

namespace
{
    // A stored event file of a given size, aged with `touch -d`, and its row.
    void storedFile(sqlite3* db, const std::string& dir, const std::string& id, size_t size, const std::string& age)
    {
        run("mkdir -p " + shellQuote(dir));
        const std::string fn = dir + "/" + id + ".json";
        writeFile(fn, std::string(size, 'x'));
        // Every row below gets the same ts_started, so the file's modification time is the only
        // thing that sets the events apart by age.
        ASSERT_EQ(0, run("touch -d " + shellQuote(age) + " " + shellQuote(fn)));
        // The values are joined into the SQL text, so ids must hold no quote. The row's group is
        // 'g' whatever the directory, which means a notice naming "alpha" has taken the group from
        // the directory.
        std::string sql = "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, in_progress) "
                          "VALUES ('" + id + "', 'g', 3, 1, 1, 0);";
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
    }

    // Returns the ids in the order the notice lists them, since the callers compare that order
    // too.
    std::vector<std::string> groomedIds(const RecordingNotifier::Call& c)
    {
        std::vector<std::string> v;
        const nlohmann::json doc = nlohmann::json::parse(c.json);
        for (const auto& id : doc["events"])
            v.push_back(id.get<std::string>());
        return v;
    }

    typedef std::vector<std::string> Ids;
}

TEST_F(TimelineStoreTest, GroomingByCountAndSpaceTakesTheOldestFirst)
{
    // One file to place: the directory it goes in, the event id that names it, its size in bytes,
    // and an age in the form `touch -d` takes.
    struct File
    {
        const char* group;
        const char* id;
        size_t size;
        const char* age;
    };
    // The limits apply across the whole store, while notices go out per group. With maxEvents 3
    // and five files in A and B, the two oldest, b1 and a1, go, yet A is told first. With
    // maxDiskMb 1, three files make 1800000 bytes and two still make 1200000, so d2 and then d3 go
    // and only d1 fits. The age case leaves both other limits out of reach, so only the fixture
    // policy's age limit can act.
    struct Case
    {
        const char* name;
        int maxEvents;
        int maxDiskMb;
        std::vector<File> files;
        std::vector<std::pair<std::string, Ids>> notices;   // in the order sent
    } cases[] = {
        {"maxEvents 3 of 5",
         3,
         1024,
         {{"alpha", "e1", 10, "-1 hour"},
          {"alpha", "e2", 10, "-5 hours"},
          {"alpha", "e3", 10, "-2 hours"},
          {"alpha", "e4", 10, "-4 hours"},
          {"alpha", "e5", 10, "-3 hours"}},
         {{"alpha", {"e2", "e4"}}}},
        {"two groups, each told of its own",
         3,
         1024,
         {{"B", "b1", 10, "-5 hours"}, {"A", "a1", 10, "-4 hours"}, {"A", "a2", 10, "-1 hour"},
          {"B", "b2", 10, "-2 hours"}, {"A", "a3", 10, "-3 hours"}},
         {{"A", {"a1"}}, {"B", {"b1"}}}},
        {"maxEvents 0 removes every stored event", 0, 1024, {{"alpha", "e1", 10, "-1 hour"}, {"alpha", "e2", 10, "-2 hours"}},
         {{"alpha", {"e2", "e1"}}}},
        {"negative maxEvents keeps them", -1, 1024, {{"alpha", "e1", 10, "-1 hour"}, {"alpha", "e2", 10, "-2 hours"}}, {}},
        {"maxDiskMb 1 with three files of 600000 bytes",
         1000,
         1,
         {{"alpha", "d1", 600000, "-1 hour"}, {"alpha", "d2", 600000, "-3 hours"}, {"alpha", "d3", 600000, "-2 hours"}},
         {{"alpha", {"d2", "d3"}}}},
        {"age", 1000, 1024,
         {{"alpha", "old", 10, "-30 days -1 minute"}, {"alpha", "young", 10, "-29 days"}},
         {{"alpha", {"old"}}}},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The files and the rows must both be cleared, or the leftovers of one case would count
        // towards the limits of the next.
        run("rm -rf " + shellQuote(_root));
        sqlite3_exec(_db, "DELETE FROM timeline_events;", nullptr, nullptr, nullptr);
        // Neither counted nor touched: hidden directories and files, other extensions.
        storedFile(_db, _root + "/.hidden", "h", 10, "-60 days");
        // Made here because the case with groups A and B places no file in alpha.
        run("mkdir -p " + _root + "/alpha");
        writeFile(_root + "/alpha/.dot.json", "x");
        writeFile(_root + "/alpha/readme.txt", "x");
        for (const File& f : c.files)
            storedFile(_db, _root + "/" + f.group, f.id, f.size, f.age);

        auto p = policy();
        p.maxEvents = c.maxEvents;
        p.maxDiskMb = c.maxDiskMb;
        startManager(p);
        // The notifier and the cleaning counter keep running across cases, so each case notes
        // where they stood and looks only at what grooming adds.
        const size_t before = _notifier.callsOf("groomed").size();
        const int cleaningsBefore = cleanings.load();
        _manager->groomEvents();
        drainIo();

        auto calls = _notifier.callsOf("groomed");
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
        ASSERT_EQ(c.notices.size(), calls.size());
        size_t removed = 0;
        for (size_t i = 0; i < calls.size(); i++)
        {
            EXPECT_EQ(c.notices[i].first, calls[i].groupId);
            EXPECT_EQ(c.notices[i].second, groomedIds(calls[i]));
            EXPECT_TRUE(calls[i].extraWasNull);
            removed += c.notices[i].second.size();
        }
        // One cleaning is counted for each event removed.
        EXPECT_EQ(static_cast<int>(removed), cleanings.load() - cleaningsBefore);
        for (const File& f : c.files)
        {
            // A file should be gone only if a notice for its own group lists its id; the file and
            // the row must then agree.
            bool gone = false;
            for (const auto& n : c.notices)
            {
                for (const std::string& id : n.second)
                    gone = gone || (n.first == f.group && id == f.id);
            }
            EXPECT_EQ(!gone, fileExists(_root + "/" + f.group + "/" + f.id + ".json")) << f.id;
            EXPECT_EQ(gone ? 0 : 1, countRows(_db, std::string("WHERE event_id = '") + f.id + "'")) << f.id;
        }
        EXPECT_TRUE(fileExists(_root + "/.hidden/h.json"));
        EXPECT_TRUE(fileExists(_root + "/alpha/.dot.json"));
        EXPECT_TRUE(fileExists(_root + "/alpha/readme.txt"));
    }
}

TEST_F(TimelineStoreTest, GroomingNeverTakesAnEventInProgress)
{
    auto p = policy();
    // A limit of 0 asks for every stored event to go, so only its running state can save the first
    // event.
    p.maxEvents = 0;
    p.disableSigningAndVerification = true;
    startManager(p);
    Timeline* tl = timeline("alpha");

    RefPtr<TimelineEvent> running(tl->allocateEvent(ConfigurationObjects::TimelineEvent::etUser, TimelineEvent::atJson,
                                                    ConfigurationObjects::TimelineEvent::dOutbound, 0));
    // Puts the running event on disk, so that grooming finds its file and has to decide about it.
    ASSERT_TRUE(tl->save());
    RefPtr<TimelineEvent> done = commitJsonEvent(tl);
    // Makes both files old enough to exceed the age limit as well, so the running event is held
    // back in the pass by age and again in the pass by count. The two log lines checked below come
    // from those passes.
    ASSERT_EQ(0, run("touch -d '-40 days' " + _root + "/alpha/*.json"));

    CapturingLogger log;
    _manager->groomEvents();
    drainIo();
    EXPECT_TRUE(fileExists(pathOf(running.get())));
    EXPECT_FALSE(fileExists(pathOf(done.get())));
    EXPECT_TRUE(log.contains("targeted for removal by age is still in progress"));
    EXPECT_TRUE(log.contains("could not groom all events (max=0)"));
    auto calls = _notifier.callsOf("groomed");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(Ids{done->getId()}, groomedIds(calls[0]));
    EXPECT_TRUE(tl->getActiveEvent(running->getId().c_str()));
}

TEST_F(TimelineStoreTest, AFileThatCannotBeDeletedIsNotReported)
{
    storedFile(_db, _root + "/ok", "gone", 10, "-2 hours");
    // Deleting a file needs write permission on its directory, not on the file, so the modes set
    // below open "ok" and close "stuck". The kept file is the older one, so grooming reaches for
    // it first and must still go on to the other.
    storedFile(_db, _root + "/stuck", "kept", 10, "-3 hours");
    // The grooming runs as an unprivileged user, for whom "stuck" is read-only.
    ASSERT_EQ(0, run("chmod 0755 " + _dir.path() + " " + _root + " && chmod 0777 " + _root + "/ok && chmod 0555 " +
                     _root + "/stuck && chmod 0777 " + _dir.path() + " && chmod 0666 " + _dbFile));
    // Only the thread that calls fork exists in the child. A worker running at that moment could
    // leave a lock held there for good, so the executor is stopped first and started again at the
    // end.
    _io.stop();

    // The child's assertions would not reach this test's result, so it sends its notices back as
    // text through the pipe and the parent does the checking.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        close(fds[0]);
        // Stays 1 unless the user change worked and the whole text was written, so a failure in
        // between reaches the parent as a bad exit status.
        int code = 1;
        // The group must change first, because once the user id is dropped the process may no
        // longer change its group.
        if (setgid(65534) == 0 && setuid(65534) == 0)
        {
            // An SQLite connection must not be carried across a fork, so the child opens its own.
            sqlite3* db = nullptr;
            sqlite3_open_v2(_dbFile.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
            TaskExecutor io;
            io.setName("slowIo");
            io.start(TaskExecutor::DT_NORMAL);
            RecordingNotifier n;
            {
                // The inner block destroys the manager before the executor it uses is stopped and
                // before the database is closed.
                TimelineManager tm;
                tm.setIoTe(&io);
                tm.setGroupTimelineEventNotifier(&n);
                auto p = policy();
                p.maxEvents = 0;
                tm.configure(&p, db, false);
                tm.start();
                tm.groomEvents();
                // An empty task submitted after the grooming, so that its work is done before the
                // notices are read.
                io.submitAndWait("drain", [] {});
            }
            io.stop();
            std::string text;
            for (const auto& c : n.callsOf("groomed"))
                text += c.groupId + " " + c.json + "\n";
            if (write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()))
                code = 0;
            sqlite3_close(db);
        }
        // Leaves without running the exit handlers and teardown inherited from the parent test
        // process.
        _exit(code);
    }
    // While the parent holds this end open, the read loop below would never see the end of the
    // data.
    close(fds[1]);
    std::string got;
    char buf[512];
    ssize_t r;
    while ((r = read(fds[0], buf, sizeof(buf))) > 0)
        got.append(buf, static_cast<size_t>(r));
    close(fds[0]);
    int status = 0;
    // Waits only after the pipe has been read to its end, so the child cannot be stuck on a full
    // pipe.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The exact text also proves that no notice was sent for "stuck", not even an empty one.
    EXPECT_EQ("ok {\"events\":[\"gone\"]}\n", got);
    EXPECT_FALSE(fileExists(_root + "/ok/gone.json"));
    EXPECT_TRUE(fileExists(_root + "/stuck/kept.json"));
    EXPECT_EQ(0, countRows(_db, "WHERE event_id = 'gone'"));
    EXPECT_EQ(1, countRows(_db, "WHERE event_id = 'kept'"));
    _io.start(TaskExecutor::DT_NORMAL);
}

TEST_F(TimelineStoreTest, RebuildRestoresEveryRowFromTheFiles)
{
    startManager(policy());
    commitAudioEvent(timeline("alpha"), 8000);
    commitJsonEvent(timeline("alpha"));
    commitJsonEvent(timeline("a/b"));
    // The fourth event is stored under a different policy, so the later rebuild under the default
    // one must also accept a file written that way.
    auto unsignedPolicy = policy();
    unsignedPolicy.disableSigningAndVerification = true;
    startManager(unsignedPolicy);
    commitAudioEvent(timeline("beta"), 1234, 16000, 2);
    // The slash in the group id is escaped, so "a/b" is one directory and not one inside another.
    EXPECT_TRUE(fileExists(_root + "/a%2Fb"));

    // Sorted by event id, because a rebuild may insert the rows in another order than they were
    // first stored in.
    const std::string snapshot = "SELECT event_id, group_id, type, direction, this_node_id, ts_started, ts_ended, "
                                 "in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id FROM "
                                 "timeline_events ORDER BY event_id;";
    const std::string before = sqliteCli(_dbFile, snapshot);
    ASSERT_EQ(4, countRows(_db));

    // Files the rebuild skips: a WAVE file with no channels and a JSON file that holds no event.
    {
        // The lengths are passed explicitly because these pieces contain zero bytes, which would
        // otherwise end the strings early.
        std::string fmt = std::string("fmt ") + std::string("\x10\0\0\0", 4) + std::string("\x01\0\0\0\x40\x1f\0\0\0\0\0\0\0\0\x10\0", 16);
        std::string body = "WAVE" + fmt + std::string("data\0\0\0\0", 8);
        std::string size(4, '\0');
        // The body is 4 + 24 + 8 = 36 bytes, so its size fits in the lowest byte and the other
        // three of the little-endian field stay zero.
        size[0] = static_cast<char>(body.size());
        writeFile(_root + "/beta/nochannels.wav", "RIFF" + size + body);
        writeFile(_root + "/beta/bad.json", "{\"not\":\"an event\"}");
    }
    // With the table empty, each row found later must have been built from a file.
    sqlite3_exec(_db, "DELETE FROM timeline_events;", nullptr, nullptr, nullptr);

    CapturingLogger log;
    cleanings = 0;
    startManager(policy(), true);
    EXPECT_TRUE(log.contains("rebuilding timeline database due to maintenance flag set by engine"));
    EXPECT_TRUE(log.contains("database: cannot load event file '" + _root + "/beta/nochannels.wav'"));
    EXPECT_TRUE(log.contains("database: invalid metadata in file '" + _root + "/beta/bad.json'"));
    EXPECT_TRUE(log.contains("rebuilt timeline database of 4 events"));
    // Compares every selected column, so a value that lives only in the row and not in the file
    // would show up here as a difference.
    EXPECT_EQ(before, sqliteCli(_dbFile, snapshot));
    EXPECT_EQ(2, cleanings.load());
}

TEST_F(TimelineStoreTest, QuotaIsSixtyFourBitAndNeverNegative)
{
    auto p = policy();
    // One megabyte counts as 1000000 bytes here. After 999000 are granted 1000 remain, so the
    // request for 4000 gets 1000 and the request for 10 gets none. Releasing 2000000 would leave
    // the use at -1000000, and it is held at 0.
    p.maxMemMb = 1;
    startManager(p);
    CapturingLogger log;
    EXPECT_EQ(0u, _manager->allocateQuotaBytes(0));
    EXPECT_TRUE(log.contains("request for 0 bytes!!"));
    EXPECT_EQ(999000u, _manager->allocateQuotaBytes(999000));
    EXPECT_EQ(1000u, _manager->allocateQuotaBytes(4000));
    EXPECT_TRUE(log.contains("allocateQuotaBytes had a request for 4000 bytes but we're low on available space - 1000 returned"));
    EXPECT_EQ(0u, _manager->allocateQuotaBytes(10));
    EXPECT_TRUE(log.contains("allocateQuotaBytes had a request for 10 bytes but we're out of available space - 0 returned"));
    _manager->releaseQuotaBytes(2000000);
    EXPECT_TRUE(log.contains("releaseQuotaBytes of 2000000 results in negative use count"));
    EXPECT_EQ(0u, _manager->getUsedMemBytes());

    // Beyond what 32 bits hold.
    p.maxMemMb = 5000;
    startManager(p);
    // 4500000000 exceeds 4294967295, the largest 32-bit value. Of the 5000000000 allowed,
    // 500000000 remain for the second request.
    EXPECT_EQ(4500000000u, _manager->allocateQuotaBytes(4500000000u));
    EXPECT_EQ(500000000u, _manager->allocateQuotaBytes(4500000000u));
}

TEST_F(TimelineStoreTest, GroupDirectoriesStayUnderTheRoot)
{
    startManager(policy());
    Timeline* a = timeline("alpha");
    EXPECT_EQ(a, timeline("alpha"));
    EXPECT_EQ(3, a->getRefCount());     // the map's and the two callers'
    // Unloading a group that was never loaded must do no harm.
    _manager->unloadGroupTimeline("nobody");

    // Separators, control characters and the dots of "../evil" and ".hidden" become % and two hex
    // digits, while braces stay. The percent sign is escaped too, so that a name can be turned
    // back into its id and two ids cannot share a directory.
    struct Case
    {
        const char* id;
        const char* dir;
    } cases[] = {
        {"alpha", "alpha"},
        {"{2f5c0e4a-0000-4000-8000-000000000001}", "{2f5c0e4a-0000-4000-8000-000000000001}"},
        {"../evil", "%2E%2E%2Fevil"},
        {".hidden", "%2Ehidden"},
        {"a\\b", "a%5Cb"},
        {"50%", "50%25"},
        {"line\nbreak", "line%0Abreak"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        Timeline* tl = timeline(c.id);
        EXPECT_EQ(_root + "/" + c.dir, tl->getStoragePath());
        struct stat st;
        // lstat does not follow links, so a symbolic link in the directory's place would fail the
        // check below.
        ASSERT_EQ(0, lstat(tl->getStoragePath().c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(0700u, st.st_mode & 0777);
        RefPtr<TimelineEvent> ev = commitJsonEvent(tl);
        // The row keeps the group id as given; only the directory name is escaped.
        EXPECT_EQ(c.id, sqliteCli(_dbFile, "SELECT group_id FROM timeline_events WHERE event_id = '" + ev->getId() + "';"));
    }
    // This is where "../evil" would have ended up if it had been used as a path.
    EXPECT_FALSE(fileExists(_dir.file("evil")));

    // Grooming reports the group by its id, not its directory's name.
    auto p = policy();
    p.maxEvents = 0;
    startManager(p);
    _manager->groomEvents();
    drainIo();
    std::vector<std::string> groups;
    for (const auto& c : _notifier.callsOf("groomed"))
        groups.push_back(c.groupId);
    EXPECT_EQ((std::vector<std::string>{"../evil", ".hidden", "50%", "a\\b", "alpha", "line\nbreak",
                                        "{2f5c0e4a-0000-4000-8000-000000000001}"}),
              groups);
}

TEST_F(TimelineStoreTest, EphemeralStoreRemovesOnlyWhatItStored)
{
    startManager(policy());
    RefPtr<TimelineEvent> ev = commitJsonEvent(timeline("alpha"));
    commitAudioEvent(timeline("beta"), 800);
    writeFile(_root + "/notes.txt", "keep me");
    writeFile(_dir.file("outside.json"), "outside");
    // The link has an event file's extension, so the purge takes it, but only the link may go and
    // never the file it points to.
    ASSERT_EQ(0, symlink(_dir.file("outside.json").c_str(), (_root + "/beta/link.json").c_str()));
    writeFile(_root + "/beta/mine.txt", "keep me too");
    // Lets go of the timelines and the manager, so the next manager meets the files as the remains
    // of an earlier run.
    _timelines.clear();
    _manager.reset();

    auto p = policy();
    p.ephemeral = true;
    // Set up before the manager starts, because the purge and its log line happen during the
    // start.
    CapturingLogger log;
    cleanings = 0;
    startManager(p);
    EXPECT_EQ(0, countRows(_db));
    // Three files, counting the link, and the alpha directory make 4. The beta directory is not
    // counted, as mine.txt keeps it from being empty.
    EXPECT_TRUE(log.contains("purged 4 events and containers"));
    EXPECT_FALSE(fileExists(pathOf(ev.get())));
    EXPECT_FALSE(fileExists(_root + "/alpha"));
    EXPECT_FALSE(fileExists(_root + "/beta/link.json"));
    EXPECT_EQ("outside", readFile(_dir.file("outside.json")));
    EXPECT_EQ("keep me", readFile(_root + "/notes.txt"));
    EXPECT_EQ("keep me too", readFile(_root + "/beta/mine.txt"));
    EXPECT_EQ(1, cleanings.load());

    // Stopping empties it again.
    commitJsonEvent(timeline("gamma"));
    EXPECT_TRUE(_manager->stop());
    EXPECT_EQ(0, countRows(_db));
    EXPECT_FALSE(fileExists(_root + "/gamma"));
}

TEST_F(TimelineStoreTest, StopGivesUpOnAQueueThatDoesNotDrain)
{
    startManager(policy());
    _manager->setStopWaitLimitMs(300);
    // The blocking task holds a reference to this semaphore, so the test must release the task and
    // drain the executor before it returns.
    SonvekSemaphore release;
    // Occupies the executor, so the queue cannot drain within the 300 ms and stop has to give up.
    _io.submit("blocker", [&release] { release.wait(); });
    CapturingLogger log;
    EXPECT_FALSE(_manager->stop());
    EXPECT_TRUE(log.contains("gave up waiting for signing tasks to complete after 300 ms"));
    release.notify();
    drainIo();
}

TEST_F(TimelineStoreTest, HousekeepingGroomsOncePerInterval)
{
    auto p = policy();
    // With a limit of 0 any grooming run would remove whatever is stored, so a surviving file
    // proves that no run took place.
    p.maxEvents = 0;
    // Long enough that a loaded machine never lets it pass between the two calls; short beside the
    // monotonic clock's age, so that the first call grooms.
    p.groomingIntervalSecs = 60;
    startManager(p);
    storedFile(_db, _root + "/alpha", "first", 10, "-1 hour");
    _manager->performHousekeeping();
    drainIo();
    ASSERT_EQ(1u, _notifier.callsOf("groomed").size());

    // Within the interval nothing is groomed, whatever is stored.
    storedFile(_db, _root + "/alpha", "second", 10, "-1 hour");
    _manager->performHousekeeping();
    drainIo();
    EXPECT_EQ(1u, _notifier.callsOf("groomed").size());
    EXPECT_TRUE(fileExists(_root + "/alpha/second.json"));
}
