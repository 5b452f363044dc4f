// The content watcher on real files in a temporary directory and on real shell commands.
#include "ContentWatcher.h"
#include "CapturingLogger.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace
{
    constexpr int WATCH_HANG_MS = 15000;     // only catches hangs

    // One callback as it happened, copied so that a test can check it after the watcher has moved
    // on. A null pointer and empty output both leave data empty; dataIsNull tells them apart.
    struct Call
    {
        ContentWatcher* watcher;
        ContentWatcher::NotificationType_t type;
        void* ctx;
        bool dataIsNull;
        std::string data;
        std::string fileName;
    };

    // Records every callback and lets the test wait for the next ones.
    class Recorder
    {
    public:
        // The returned function keeps a pointer to this Recorder, so the Recorder must outlive the
        // watcher. The tests declare it first, which means the watcher is destroyed, and its
        // callbacks ended, before it.
        ContentWatcher::NotificationCallbackFn_t callback()
        {
            return [this](ContentWatcher* w, ContentWatcher::NotificationType_t t, void* ctx, const unsigned char* d,
                          unsigned int n) {
                std::lock_guard<std::mutex> g(_m);
                _calls.push_back({w, t, ctx, d == nullptr, d ? std::string(reinterpret_cast<const char*>(d), n) : "",
                                  w->getFileName()});
                _cv.notify_all();
            };
        }

        // Counts all calls since the Recorder was made, not those since the last wait, and returns
        // at once if n have already arrived. A false result means the time ran out, which some
        // tests expect.
        bool waitForCalls(size_t n, int timeoutMs = WATCH_HANG_MS)
        {
            std::unique_lock<std::mutex> g(_m);
            return _cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return _calls.size() >= n; });
        }

        std::vector<Call> calls()
        {
            // The copy is made under the lock, so a test can walk through it while further
            // callbacks arrive.
            std::lock_guard<std::mutex> g(_m);
            return _calls;
        }

        size_t size()
        {
            std::lock_guard<std::mutex> g(_m);
            return _calls.size();
        }

    private:
        std::mutex _m;      // guards _calls
        std::condition_variable _cv;
        std::vector<Call> _calls;
    };

    class ContentWatcherFile : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // mkdtemp writes the chosen name over the X characters, so the template has to be a
            // writable array.
            char tmpl[] = "/tmp/sv_watcher_XXXXXX";
            ASSERT_NE(nullptr, mkdtemp(tmpl));
            _dir = tmpl;
            _file = _dir + "/bridging.json";
        }

        void TearDown() override
        {
            std::string cmd = "rm -rf '" + _dir + "'";
            ASSERT_EQ(0, std::system(cmd.c_str()));
        }

        void write(const std::string& text)
        {
            // The temporary stream is closed at the end of this statement, so the text is in the
            // file before the caller wakes the watcher.
            std::ofstream(_file, std::ios::binary | std::ios::trunc) << text;
        }

        // Sets the modification time exactly, as an editor saving twice within one second would.
        void setMtime(time_t sec, long nsec)
        {
            // The first entry is the access time, the second the modification time.
            timespec t[2] = {{sec, nsec}, {sec, nsec}};
            ASSERT_EQ(0, utimensat(AT_FDCWD, _file.c_str(), t, 0));
        }

        std::string _dir;
        std::string _file;
    };
}

TEST_F(ContentWatcherFile, FirstSightThenEveryChangeOfModificationTime)
{
    write("{\"bridges\":[]}");
    Recorder rec;
    int ctx = 0;
    ContentWatcher w;
    // An interval of an hour keeps timed checks out of the test: after the first look, only
    // issueWakeUp() leads to another.
    w.start(_file.c_str(), 3600, &ctx, rec.callback());

    ASSERT_TRUE(rec.waitForCalls(1));
    auto c = rec.calls()[0];
    EXPECT_EQ(ContentWatcher::ntFileChangedFirstTime, c.type);
    EXPECT_EQ(&w, c.watcher);
    EXPECT_EQ(&ctx, c.ctx);
    EXPECT_TRUE(c.dataIsNull);
    EXPECT_EQ(_file, c.fileName);
    EXPECT_EQ(1, ServiceTestSupport::threadsNamed("contentWatcher"));

    // A wake-up without a change calls nothing; the change that follows calls back once.
    w.issueWakeUp();
    std::string touch = "touch -d '2001-02-03 04:05:06' '" + _file + "'";
    ASSERT_EQ(0, std::system(touch.c_str()));
    w.issueWakeUp();
    // The count is 2 whether the first wake-up is handled before or after the touch, because there
    // is only one change to report.
    ASSERT_TRUE(rec.waitForCalls(2));
    EXPECT_EQ(ContentWatcher::ntFileChanged, rec.calls()[1].type);
    EXPECT_TRUE(rec.calls()[1].dataIsNull);

    // Two saves within the second already seen are both seen.
    setMtime(981173106, 100000000);
    w.issueWakeUp();
    ASSERT_TRUE(rec.waitForCalls(3));
    // The whole seconds stay the same and only the nanoseconds move, from 100000000 to 600000000,
    // so a comparison by seconds would miss this save.
    setMtime(981173106, 600000000);
    w.issueWakeUp();
    ASSERT_TRUE(rec.waitForCalls(4));

    // A file replaced by an older one counts as changed.
    write("{\"bridges\":[{}]}");
    // The write has just given the file the current time. No wake-up comes between the two steps,
    // so the watcher sees only the final, older time and calls back once.
    setMtime(1000, 0);
    w.issueWakeUp();
    ASSERT_TRUE(rec.waitForCalls(5));
    for (size_t i = 1; i < 5; i++)
        EXPECT_EQ(ContentWatcher::ntFileChanged, rec.calls()[i].type) << i;

    w.cancel();
    // cancel() has ended the watcher's thread, so this count can no longer grow.
    EXPECT_EQ(5u, rec.size());
    EXPECT_EQ(0, ServiceTestSupport::threadsNamed("contentWatcher"));
}

TEST_F(ContentWatcherFile, SameTimeButNewContentOrNewFileIsAChange)
{
    write("short");
    setMtime(2000000000, 0);
    Recorder rec;
    ContentWatcher w;
    w.start(_file.c_str(), 3600, nullptr, rec.callback());
    ASSERT_TRUE(rec.waitForCalls(1));

    // The text grows from 5 to 13 bytes while the modification time is put back to its old value.
    write("a longer text");
    setMtime(2000000000, 0);
    w.issueWakeUp();
    ASSERT_TRUE(rec.waitForCalls(2)) << "same time, other size";

    std::string other = _file + ".new";
    std::ofstream(other) << "a longer text";
    // The rename puts a different file under the same name, with the same 13 bytes of text; the
    // time is then made equal as well.
    ASSERT_EQ(0, rename(other.c_str(), _file.c_str()));
    setMtime(2000000000, 0);
    w.issueWakeUp();
    ASSERT_TRUE(rec.waitForCalls(3)) << "same time and size, other file";
    w.cancel();
}

// A file that cannot be looked at is an error once, not at every check: again only after it was
// there in between.
TEST_F(ContentWatcherFile, MissingFileIsAnErrorOncePerChangeOfState)
{
    CapturingLogger log;
    Recorder rec;
    ContentWatcher w;
    w.start(_file.c_str(), 1, nullptr, rec.callback());
    const std::string error = "stat() failed for '" + _file + "': No such file or directory";
    ASSERT_TRUE(log.waitFor(error, WATCH_HANG_MS, 1));
    // At one check per second, 2500 ms leaves room for two more checks, neither of which may log
    // the error again.
    EXPECT_FALSE(log.waitFor(error, 2500, 2)) << "checked again at least twice, said once";
    EXPECT_EQ(0u, rec.size());

    write("{}");
    ASSERT_TRUE(rec.waitForCalls(1));
    // The failed checks before do not count as a sighting, so this is still the first time.
    EXPECT_EQ(ContentWatcher::ntFileChangedFirstTime, rec.calls()[0].type);

    ASSERT_EQ(0, unlink(_file.c_str()));
    ASSERT_TRUE(log.waitFor(error, WATCH_HANG_MS, 2));
    EXPECT_FALSE(log.waitFor(error, 2500, 3));
    write("{\"bridges\":[]}");
    ASSERT_TRUE(rec.waitForCalls(2));
    // Once the file has been seen, its return after a deletion is reported as an ordinary change,
    // not as a first sight.
    EXPECT_EQ(ContentWatcher::ntFileChanged, rec.calls()[1].type);
    w.cancel();
    for (const auto& l : log.lines())
    {
        if (l.text == error)
        {
            EXPECT_EQ(ILogger::error, l.level);
        }
    }
}

TEST_F(ContentWatcherFile, IntervalZeroChecksOnlyWhenWoken)
{
    write("{}");
    Recorder rec;
    ContentWatcher w;
    // Zero turns timed checks off; the look made at the start still takes place.
    w.start(_file.c_str(), 0, nullptr, rec.callback());
    ASSERT_TRUE(rec.waitForCalls(1));

    setMtime(1234567, 0);
    EXPECT_FALSE(rec.waitForCalls(2, 1500)) << "no check without a wake-up";
    w.issueWakeUp();
    ASSERT_TRUE(rec.waitForCalls(2));
    EXPECT_EQ(ContentWatcher::ntFileChanged, rec.calls()[1].type);
    w.cancel();
}

TEST(ContentWatcher, CommandOutputIsHandedOverAfterEveryRun)
{
    Recorder rec;
    int ctx = 0;
    ContentWatcher w;
    // The leading '@' makes the rest a shell command. Its output is the same on every run, yet
    // each run must call back.
    w.start("@printf '{\"peers\":[]}'", 1, &ctx, rec.callback());
    ASSERT_TRUE(rec.waitForCalls(3));
    w.cancel();
    // More than three runs may have been recorded by now, so whatever arrived is checked. Even the
    // first run is reported as ntFileChanged, unlike a file's first sight.
    for (const auto& c : rec.calls())
    {
        EXPECT_EQ(ContentWatcher::ntFileChanged, c.type);
        EXPECT_EQ("{\"peers\":[]}", c.data);
        EXPECT_EQ(&ctx, c.ctx);
        EXPECT_EQ("@printf '{\"peers\":[]}'", c.fileName);
    }
}

// An owner that says its source is a file has it looked at whatever its first character: an '@' makes
// no command of it. One that says it is a command has it run.
TEST_F(ContentWatcherFile, AFileSourceIsNeverRunAndACommandSourceIsRun)
{
    // This file would exist only if the name below had been run as a command, which makes it the
    // proof either way.
    const std::string marker = _dir + "/ran";
    const std::string name = "@touch " + marker;
    CapturingLogger log;
    Recorder rec;
    ContentWatcher w;
    w.startFile(name.c_str(), 3600, nullptr, rec.callback());
    ASSERT_TRUE(log.waitFor("stat() failed for '" + name + "': No such file or directory", WATCH_HANG_MS, 1));
    w.cancel();
    // The name is kept as given, '@' included, and stays readable after cancel().
    EXPECT_STREQ(name.c_str(), w.getFileName());
    EXPECT_EQ(0u, rec.size());
    EXPECT_NE(0, access(marker.c_str(), F_OK)) << "the file name was run";

    // The command is passed without '@', but getFileName() reports it with one, in the form
    // start() accepts.
    w.startCommand("printf '{}'", 3600, nullptr, rec.callback());
    ASSERT_TRUE(rec.waitForCalls(1));
    w.cancel();
    EXPECT_EQ("{}", rec.calls()[0].data);
    EXPECT_EQ("@printf '{}'", rec.calls()[0].fileName);
}

TEST(ContentWatcher, CommandThatCannotRunDeliversEmptyOutput)
{
    Recorder rec;
    ContentWatcher w;
    // The shell's complaint goes to /dev/null, so standard output is empty. The failure must still
    // reach the owner as a callback, not as silence.
    w.start("@/nonexistent/command-of-nobody 2>/dev/null", 3600, nullptr, rec.callback());
    ASSERT_TRUE(rec.waitForCalls(1));
    w.cancel();
    EXPECT_EQ(ContentWatcher::ntFileChanged, rec.calls()[0].type);
    EXPECT_EQ("", rec.calls()[0].data);
}

TEST(ContentWatcher, CancelEndsALongWaitPromptlyAndTheWatcherCanStartAgain)
{
    Recorder rec;
    ContentWatcher w;
    // Before any start, cancelling and waking must do nothing, and the name is an empty string,
    // not null.
    w.cancel();
    w.issueWakeUp();
    EXPECT_STREQ("", w.getFileName());

    w.start("@printf one", 3600, nullptr, rec.callback());
    ASSERT_TRUE(rec.waitForCalls(1));
    auto t0 = std::chrono::steady_clock::now();
    w.cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "not the hour of the interval";
    // A second cancel() finds nothing running and must return normally.
    w.cancel();

    w.start("@printf two", 3600, nullptr, rec.callback());
    // The Recorder still holds the call from the first start, so the new command's output is the
    // second entry.
    ASSERT_TRUE(rec.waitForCalls(2));
    EXPECT_EQ("two", rec.calls()[1].data);
    EXPECT_STREQ("@printf two", w.getFileName());
    // The destructor cancels a running watcher.
}
