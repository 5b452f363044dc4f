/*
 * Logs through real ConsoleLogger objects and checks the bytes that come out of a pipe, a
 * redirected standard descriptor or the output hook. FramePipe collects frames on its own reader
 * thread, and parseLine takes each frame apart so that a test can compare prefix, tag and message.
 * Several tests hold the logger's output thread with a blocking task, which makes queue overflow
 * and shutdown repeatable. Destroying the logger is the usual way to flush it, so loggers are
 * destroyed before the pipe they write to and before final frame counts. Environment variables and
 * descriptors 0 and 2 are process-wide, so they are changed only for a scope.
 */
#include "ConsoleLogger.h"
#include "Platform.h"
#include "SonvekSemaphore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
    // Reads the descriptor side of a logger through a pipe and splits it into 0x02 ... 0x03 frames.
    class FramePipe
    {
    public:
        // Unless told to read at once, the pipe fills up and its writer blocks until startReading().
        explicit FramePipe(bool readAtOnce = true)
        {
            // Close-on-exec keeps the ends out of any program started meanwhile; an inherited
            // write end would keep the reader from ever seeing end of file.
            EXPECT_EQ(0, pipe2(_fds, O_CLOEXEC));
            // Without a reader the pipe holds only its kernel buffer, which lets a test study a
            // logger whose output is stuck.
            if (readAtOnce)
            {
                startReading();
            }
        }

        ~FramePipe()
        {
            // The order matters: a reader must exist to be joined, closing the write end gives it
            // end of file, and only after the join may the read end be closed under it. A logger
            // using writeFd() has to be gone by now.
            startReading();
            closeWriteEnd();
            _reader.join();
            close(_fds[0]);
        }

        void startReading()
        {
            // The thread is joined only in the destructor, so it stays joinable once started and a
            // second call does nothing.
            if (!_reader.joinable())
            {
                _reader = std::thread([this] { readLoop(); });
            }
        }

        int writeFd() const { return _fds[1]; }

        void closeWriteEnd()
        {
            // The -1 marks the end as closed, so a test may close it early without the destructor
            // closing the same number again.
            if (_fds[1] >= 0)
            {
                close(_fds[1]);
                _fds[1] = -1;
            }
        }

        // Waits until at least n frames arrived; returns all frames seen so far.
        std::vector<std::string> waitFrames(size_t n, int timeoutMs = 10000)
        {
            std::unique_lock<std::mutex> g(_m);
            // A timeout is not reported: the caller gets whatever has arrived and has to check the
            // size itself. With n = 0 the condition already holds, so the call is a snapshot that
            // does not wait.
            _cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return _frames.size() >= n; });
            return _frames;
        }

        // Waits for at least n frames for as long as frames keep coming: only a writer that sent
        // nothing for stallMs ends the wait short, however slowly a loaded machine moves them.
        std::vector<std::string> waitFramesWhileArriving(size_t n, int stallMs = 30000)
        {
            std::unique_lock<std::mutex> g(_m);
            // Each wait gets the full stallMs again as long as the count has changed since the
            // last look. With 10 frames seen, an 11th restarts the clock, while silence for
            // stallMs makes wait_for return false and ends the loop.
            size_t seen = _frames.size();
            while (_frames.size() < n &&
                   _cv.wait_for(g, std::chrono::milliseconds(stallMs), [&] { return _frames.size() != seen; }))
            {
                seen = _frames.size();
            }
            return _frames;
        }

        // Bytes outside any frame, which a correct writer never produces.
        std::string stray()
        {
            std::lock_guard<std::mutex> g(_m);
            return _stray;
        }

    private:
        // Runs on the reader thread until end of file or a read error. The parser state lives in
        // members, so a frame split over two reads is joined: 0x02 "ab" followed by "c" 0x03 gives
        // the one frame "abc".
        void readLoop()
        {
            char buf[65536];
            for (;;)
            {
                ssize_t r = read(_fds[0], buf, sizeof(buf));
                if (r <= 0)
                {
                    return;
                }
                // Taken only after read() returned, so a blocked read never keeps a waiting test
                // from the lock.
                std::lock_guard<std::mutex> g(_m);
                for (ssize_t i = 0; i < r; i++)
                {
                    char c = buf[i];
                    if (!_inFrame)
                    {
                        // A 0x02 is a start mark only outside a frame; inside one it is kept as
                        // content, where the comparisons of the tests can find it.
                        if (c == 0x02)
                        {
                            _inFrame = true;
                            _current.clear();
                        }
                        else
                        {
                            _stray += c;
                        }
                    }
                    else if (c == 0x03)
                    {
                        _inFrame = false;
                        _frames.push_back(_current);
                    }
                    else
                    {
                        _current += c;
                    }
                }
                // One wake-up for each chunk is enough, since the waiters test the frame count and
                // not single frames.
                _cv.notify_all();
            }
        }

        int _fds[2] = {-1, -1};
        std::thread _reader;
        std::mutex _m;                  // guards everything below
        std::condition_variable _cv;
        std::vector<std::string> _frames;
        std::string _current;
        std::string _stray;
        // Together with _current this carries an unfinished frame from one read to the next.
        bool _inFrame = false;
    };

    // The parts of one log line as text, filled by parseLine only when the whole line matches.
    struct ParsedLine
    {
        int pid;
        std::string threadId;
        std::string threadName;         // the 16 columns as written
        std::string letter;
        // What stands between the slash and the colon, for example "Prod[x]" for tag "Prod" with
        // extension "[x]".
        std::string tagAndExtension;
        std::string message;
    };

    // "YYYY-MM-DD hh:mm:ss.mmm [pid/0xTHREADID-THREADNAME16] L/TAG: message", checked by hand.
    bool parseLine(const std::string& line, ParsedLine* out)
    {
        // In this pattern 'd' stands for any digit and every other character for itself. It is 25
        // characters long, with the bracket at index 24.
        const std::string stamp = "dddd-dd-dd dd:dd:dd.ddd [";
        if (line.size() < stamp.size())
        {
            return false;
        }
        for (size_t i = 0; i < stamp.size(); i++)
        {
            // The cast is needed because isdigit is undefined for negative values, which a plain
            // char can hold for bytes above 0x7f.
            bool ok = stamp[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == stamp[i];
            if (!ok)
            {
                return false;
            }
        }
        // The pattern has already proved these positions to be digits, so stoi cannot throw here.
        int month = std::stoi(line.substr(5, 2)), day = std::stoi(line.substr(8, 2));
        int hour = std::stoi(line.substr(11, 2)), minute = std::stoi(line.substr(14, 2));
        int second = std::stoi(line.substr(17, 2));
        // Second 60 is let through for leap seconds. The day is checked against 31 only, not
        // against the length of the month.
        if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        {
            return false;
        }
        size_t pos = stamp.size();
        size_t slash = line.find('/', pos);
        // The first non-digit must be the slash itself, so "12a/" fails, and the test against pos
        // rejects an empty process id.
        if (slash == std::string::npos || slash == pos ||
            line.find_first_not_of("0123456789", pos) != slash || line.compare(slash + 1, 2, "0x") != 0)
        {
            return false;
        }
        ParsedLine l;
        l.pid = std::stoi(line.substr(pos, slash - pos));
        // Skips the slash and "0x". The first dash from here ends the thread id, so dashes in a
        // thread name such as "producer-0" do no harm.
        pos = slash + 3;
        size_t dash = line.find('-', pos);
        // Asks for at least 8 hex digits in lower case; longer ids are accepted.
        if (dash == std::string::npos || dash - pos < 8 || line.find_first_not_of("0123456789abcdef", pos) != dash)
        {
            return false;
        }
        l.threadId = line.substr(pos, dash - pos);
        pos = dash + 1;
        // The 4 covers "] ", the level letter and its slash, so the fixed offsets used below stay
        // inside the line.
        if (line.size() < pos + 16 + 4 || line.compare(pos + 16, 2, "] ") != 0)
        {
            return false;
        }
        l.threadName = line.substr(pos, 16);
        pos += 18;
        l.letter = line.substr(pos, 1);
        if (l.letter.find_first_of("DIWEF") != 0 || line[pos + 1] != '/')
        {
            return false;
        }
        pos += 2;
        size_t colon = line.find(": ", pos);
        // The first colon after the slash must be the one that ends the tag. A tag with a colon is
        // therefore rejected, while the message may contain as many as it likes.
        if (colon == std::string::npos || line.find(':', pos) != colon)
        {
            return false;
        }
        l.tagAndExtension = line.substr(pos, colon - pos);
        l.message = line.substr(colon + 2);
        *out = l;
        return true;
    }

    // Pads on the left as the prefix does: "producer-0" has 10 characters and gets 6 spaces. The
    // name must not exceed 16 characters, or the unsigned subtraction wraps.
    std::string rightAligned16(const std::string& s)
    {
        return std::string(16 - s.size(), ' ') + s;
    }

    // Exposes the output queue so that a test can hold the writer.
    class InspectableLogger : public ConsoleLogger
    {
    public:
        using ConsoleLogger::ConsoleLogger;
        TaskExecutor& queue() { return _te; }
    };

    // Sets a variable for one scope, or removes it when value is null. The destructor removes the
    // variable and does not bring back an earlier value. Only the name pointer is kept, so the
    // name has to outlive the object.
    class ScopedEnv
    {
    public:
        ScopedEnv(const char* name, const char* value) : _name(name)
        {
            if (value)
            {
                setenv(name, value, 1);
            }
            else
            {
                unsetenv(name);
            }
        }
        ~ScopedEnv() { unsetenv(_name); }

    private:
        const char* _name;
    };

    // Points a standard descriptor at a pipe for one scope.
    class RedirectedFd
    {
    public:
        explicit RedirectedFd(int target) : _target(target)
        {
            EXPECT_EQ(0, pipe2(_fds, O_CLOEXEC));
            // Pushes out text buffered by stdio before the switch, or it would turn up later in
            // the captured output.
            fflush(nullptr);
            // The duplicate keeps the original open file alive while dup2 puts the pipe in its
            // place. Nothing reads the pipe until drain(), so a test may only write as much as the
            // pipe can hold.
            _saved = dup(target);
            dup2(_fds[1], target);
        }
        ~RedirectedFd()
        {
            // Does nothing if the test has already restored. The read end is closed only here
            // because drain() needs it after restore().
            restore();
            close(_fds[0]);
        }
        void restore()
        {
            if (_saved >= 0)
            {
                // Flushing comes first so that buffered text still lands in the pipe. Putting the
                // target back and closing _fds[1] then removes both write ends, which is what lets
                // drain() reach end of file.
                fflush(nullptr);
                dup2(_saved, _target);
                close(_saved);
                close(_fds[1]);
                _saved = -1;
            }
        }
        // Everything written while redirected; call after restore().
        std::string drain()
        {
            std::string out;
            char buf[4096];
            ssize_t r;
            // Ends at end of file, so calling this while the target still points at the pipe would
            // block once the pipe is empty.
            while ((r = read(_fds[0], buf, sizeof(buf))) > 0)
            {
                out.append(buf, static_cast<size_t>(r));
            }
            return out;
        }

    private:
        int _target;
        int _fds[2] = {-1, -1};
        int _saved = -1;
    };
}

// Four threads log 300 lines each; all 1200 must arrive whole, with the right thread name and id,
// and in order within each thread.
TEST(ConsoleLogger, FramesFromSeveralThreadsKeepFormatAndPerThreadOrder)
{
    constexpr int producers = 4;
    constexpr int linesEach = 300;
    FramePipe pipe;
    auto logger = std::make_unique<ConsoleLogger>("test");
    logger->setFd(pipe.writeFd());
    logger->setTagExtension("[x]");

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++)
    {
        threads.emplace_back([&logger, p] {
            PlatformSetThreadName(("producer-" + std::to_string(p)).c_str());
            for (int n = 0; n < linesEach; n++)
            {
                logger->i("Prod", "p=%d n=%d", p, n);
                // These lines lie above the default level. If they got through, the frame counts
                // below would be too high.
                logger->d("Prod", "suppressed at the default level");
            }
        });
    }
    for (auto& t : threads)
    {
        t.join();
    }
    auto frames = pipe.waitFrames(producers * linesEach);
    ASSERT_EQ(static_cast<size_t>(producers * linesEach), frames.size());
    // Destruction writes what is still queued, so the snapshot after it looks for surplus frames.
    logger.reset();
    EXPECT_EQ(static_cast<size_t>(producers * linesEach), pipe.waitFrames(0, 0).size());
    EXPECT_EQ("", pipe.stray());

    std::map<std::string, int> next;                // thread name -> next expected n
    std::map<std::string, std::string> threadIds;   // thread name -> id seen first
    for (const auto& f : frames)
    {
        ParsedLine l;
        ASSERT_TRUE(parseLine(f, &l)) << f;
        EXPECT_EQ(getpid(), l.pid);
        EXPECT_EQ("I", l.letter);
        EXPECT_EQ("Prod[x]", l.tagAndExtension);
        int p = -1, n = -1;
        ASSERT_EQ(2, sscanf(l.message.c_str(), "p=%d n=%d", &p, &n)) << f;
        std::string name = "producer-" + std::to_string(p);
        EXPECT_EQ(rightAligned16(name), l.threadName);
        // A missing map entry starts at 0, so each thread has to begin with n=0 and go on without
        // gaps or repeats.
        EXPECT_EQ(next[name]++, n) << f;
        // emplace leaves an existing entry alone and returns it, so every later line is compared
        // with the id of the thread's first line.
        auto known = threadIds.emplace(name, l.threadId);
        EXPECT_EQ(known.first->second, l.threadId);
    }
    EXPECT_EQ(static_cast<size_t>(producers), next.size());
}

// Overfills the queue twice: once with a line logged afterwards, which brings the notices out in
// front of it, and once with nothing after, so that destruction has to write them.
TEST(ConsoleLogger, FullQueueDropsTheLineAndWritesTheNoticeInItsPlace)
{
    const std::string notice = "Logger failed to submit the i/o task";
    FramePipe pipe;
    // Declared outside the logger's scope because the held task refers to it until the logger has
    // finished.
    SonvekSemaphore release;
    {
        InspectableLogger logger("test");
        logger.setFd(pipe.writeFd());
        logger.w("T", "first");
        // Once this frame is here the output thread has started and the line has left the queue,
        // so the filling below starts from a known state.
        ASSERT_EQ(1u, pipe.waitFrames(1).size());

        ASSERT_TRUE(logger.queue().submit("hold", [&release] { release.wait(); }));
        // Waits up to about 5 seconds for the task to become active. While it is still pending it
        // could take a place in the queue, and the count of accepted lines would be off by one.
        for (int i = 0; i < 5000 && logger.queue().getNameOfActiveLambda() != "hold"; i++)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (size_t n = 0; n < ConsoleLogger::MAX_PENDING_LINES; n++)
        {
            logger.i("T", "line %zu", n);
        }
        // The queue is full and its thread is held, so this line and the next are the two that get
        // dropped.
        logger.i("T", "one too many");
        logger.i("T", "two too many");
        // The caller wrote nothing itself: the two notices wait for the output thread.
        EXPECT_EQ(1u, pipe.waitFrames(1, 0).size());
        release.notify();
        // The exact count also shows that the notices do not follow the last queued line on their
        // own; they are still held back at this point.
        ASSERT_EQ(1 + ConsoleLogger::MAX_PENDING_LINES, pipe.waitFrames(1 + ConsoleLogger::MAX_PENDING_LINES).size());
        logger.i("T", "after");
        // The first line, the queued lines, two notices and "after" make 4 + MAX_PENDING_LINES.
        ASSERT_EQ(4 + ConsoleLogger::MAX_PENDING_LINES, pipe.waitFrames(4 + ConsoleLogger::MAX_PENDING_LINES).size());

        // Dropped after the last line that was queued: written when the logger goes.
        ASSERT_TRUE(logger.queue().submit("hold", [&release] { release.wait(); }));
        for (int i = 0; i < 5000 && logger.queue().getNameOfActiveLambda() != "hold"; i++)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Fills the queue again and drops the last 3 lines, with no later line to carry their
        // notices.
        for (size_t n = 0; n < ConsoleLogger::MAX_PENDING_LINES + 3; n++)
        {
            logger.i("T", "second burst %zu", n);
        }
        release.notify();
    }
    // The 4 + MAX_PENDING_LINES frames of the first half, then MAX_PENDING_LINES lines and 3
    // notices.
    const size_t total = 4 + 2 * ConsoleLogger::MAX_PENDING_LINES + 3;
    auto frames = pipe.waitFrames(total);
    ASSERT_EQ(total, frames.size());
    for (size_t n = 0; n < ConsoleLogger::MAX_PENDING_LINES; n++)
    {
        ParsedLine l;
        ASSERT_TRUE(parseLine(frames[1 + n], &l));
        ASSERT_EQ("line " + std::to_string(n), l.message);
    }
    // Index 0 is "first" and the queued lines follow it, so this is where the first dropped line
    // would have stood.
    size_t at = 1 + ConsoleLogger::MAX_PENDING_LINES;
    EXPECT_EQ(notice, frames[at]);
    EXPECT_EQ(notice, frames[at + 1]);
    ParsedLine after;
    ASSERT_TRUE(parseLine(frames[at + 2], &after));
    EXPECT_EQ("after", after.message);
    for (size_t k = 0; k < 3; k++)
    {
        EXPECT_EQ(notice, frames[total - 1 - k]);
    }
    EXPECT_EQ("", pipe.stray());
}

// Four threads log into a descriptor nobody reads for a while: they never wait for it, and once it
// is read every frame is whole, each line or its notice in its place.
TEST(ConsoleLogger, CallersNeverWaitAndFramesStayWholeWhenLinesAreDropped)
{
    const std::string notice = "Logger failed to submit the i/o task";
    constexpr int producers = 4;
    constexpr int linesEach = 10000;
    FramePipe pipe(false);
    // Shrinks the pipe so that the output thread blocks early; with 4 KiB pages a few dozen lines
    // are enough to fill it.
    fcntl(pipe.writeFd(), F_SETPIPE_SZ, 4096);
    auto logger = std::make_unique<ConsoleLogger>("test");
    logger->setFd(pipe.writeFd());

    std::vector<std::thread> threads;
    // The signal is binary: two producers ending together notify once, so the counts are kept apart.
    std::atomic<int> returned{0};
    // Counts finished calls as a sign of life, so that a slow machine can be told from a blocked
    // caller.
    std::atomic<int> calls{0};
    SonvekSemaphore done;
    for (int p = 0; p < producers; p++)
    {
        threads.emplace_back([&, p] {
            PlatformSetThreadName(("producer-" + std::to_string(p)).c_str());
            for (int n = 0; n < linesEach; n++)
            {
                logger->i("Prod", "p=%d n=%d", p, n);
                calls++;
            }
            // Raised before the signal, so a waiter woken by it already sees the new count.
            returned++;
            done.notify();
        });
    }
    // A caller blocked on the descriptor never returns, as nobody reads it yet: only calls that
    // stopped coming for a long while count as waiting, however slow the machine is.
    constexpr int stallMs = 30000;
    // No call count equals -1, so the first pass always records a starting point.
    int lastCalls = -1;
    auto lastProgress = std::chrono::steady_clock::now();
    while (returned.load() < producers)
    {
        int now = calls.load();
        if (now != lastCalls)
        {
            lastCalls = now;
            lastProgress = std::chrono::steady_clock::now();
        }
        else if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(stallMs))
        {
            break;
        }
        // The wait is bounded because merged signals may leave nothing to wake it; the loop then
        // looks at the counters again.
        done.waitFor(100);
    }
    EXPECT_EQ(producers, returned.load()) << "a caller waited for the descriptor";
    // Has to come before the joins: if a caller did block on the pipe, only reading can free it
    // and let the test end with a failure and not a hang.
    pipe.startReading();
    for (auto& t : threads)
    {
        t.join();
    }
    // Logged after all producers are done. It may be dropped like any other line and then counts
    // as a notice.
    logger->i("Prod", "end");
    logger.reset();

    // Every line logged arrives, itself or as its notice.
    const size_t expected = static_cast<size_t>(producers * linesEach + 1);
    auto frames = pipe.waitFramesWhileArriving(expected);
    EXPECT_EQ("", pipe.stray());
    std::map<std::string, int> next;
    size_t notices = 0;
    size_t lines = 0;
    for (const auto& f : frames)
    {
        // Checked before parsing, because a notice has no prefix and parseLine would reject it.
        if (f == notice)
        {
            notices++;
            continue;
        }
        ParsedLine l;
        ASSERT_TRUE(parseLine(f, &l)) << "broken frame: " << f.substr(0, 200);
        lines++;
        if (l.message == "end")
        {
            continue;
        }
        int p = -1, n = -1;
        ASSERT_EQ(2, sscanf(l.message.c_str(), "p=%d n=%d", &p, &n)) << f;
        std::string name = "producer-" + std::to_string(p);
        // Dropped lines may leave gaps, but numbers must rise. After n=4 the entry is 5: n=7
        // passes because 5 < 8, and a repeated 4 fails because 5 < 5 is false.
        EXPECT_LT(next[name], n + 1) << "order within a thread";
        next[name] = n + 1;
    }
    EXPECT_GT(notices, 0u) << "the test meant to drop lines";
    // Each of the 40001 calls has to leave exactly one frame, either its line or a notice.
    EXPECT_EQ(expected, lines + notices);
}

// Checks the prefix for fixed times and uses the same strings to prove that parseLine accepts good
// lines and rejects damaged ones.
TEST(ConsoleLogger, PrefixRoundsMillisecondsIntoTheNextSecond)
{
    ScopedEnv tz("TZ", "UTC");
    // Makes the C library read TZ again, so the expected stamps do not depend on the machine's
    // zone.
    tzset();
    struct Case
    {
        uint64_t micros;
        const char* stamp;
    };
    // 2023-12-31 23:59:59 UTC is 1704067199.
    const Case cases[] = {
        {1704067199999600ULL, "2024-01-01 00:00:00.000"},
        {1704067199999400ULL, "2023-12-31 23:59:59.999"},
        {1704067199000500ULL, "2023-12-31 23:59:59.001"},
        {1704067199000499ULL, "2023-12-31 23:59:59.000"},
    };
    // Times are rounded to the nearest millisecond: 999600 microseconds become 1000 ms and carry
    // through to the new year, 999400 become 999 ms, 500 become 1 ms and 499 become 0.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.stamp);
        char buf[256];
        size_t n = ConsoleLogger::formatPrefix(buf, sizeof(buf), c.micros, 77, 0xabcUL, "engineMainQ", "W", "Grp",
                                               nullptr);
        // The id 0xabc is padded to 8 digits, and the 11 characters of the name get 5 spaces to
        // fill 16 columns.
        std::string expected = std::string(c.stamp) + " [77/0x00000abc-     engineMainQ] W/Grp: ";
        EXPECT_EQ(expected, buf);
        // The returned length leaves out the terminating zero.
        EXPECT_EQ(expected.size(), n);
        ParsedLine l;
        EXPECT_TRUE(parseLine(expected + "m", &l));
        // Losing the first character shifts every field of the pattern, and replacing index 24 in
        // the next check damages the opening bracket.
        EXPECT_FALSE(parseLine(expected.substr(1) + "m", &l));
        EXPECT_FALSE(parseLine(std::string(expected).replace(24, 1, "(") + "m", &l));
    }
    // Removed by hand before tzset(), because the guard's own removal at the end of the scope is
    // not followed by one.
    unsetenv("TZ");
    tzset();
}

TEST(ConsoleLogger, OverlongMessageIsCutInsideTheLineBuffer)
{
    FramePipe pipe;
    {
        ConsoleLogger logger("test");
        logger.setFd(pipe.writeFd());
        std::string big(40000, 'z');
        // The closing scope destroys the logger, so the line has been written before the frames
        // are counted.
        logger.e("T", "%s", big.c_str());
    }
    auto frames = pipe.waitFrames(1);
    ASSERT_EQ(1u, frames.size());
    // The limit covers prefix and message together but not the two frame marks, which FramePipe
    // has removed.
    EXPECT_EQ(ConsoleLogger::MAX_LINE_BYTES - 1, frames[0].size());
    EXPECT_EQ('z', frames[0].back());
}

// Numbers out of range and an empty or unset level give info, while text that is no number gives
// fatal.
TEST(ConsoleLogger, EnvironmentSetsLevelAndPresentation)
{
    struct Case
    {
        const char* level;
        ILogger::Level expectedLevel;
        const char* colors;
        bool expectedColors;
    };
    const Case cases[] = {
        {"4", ILogger::debug, "no", false},
        {"9", ILogger::info, "", true},
        {"-1", ILogger::info, "Yes", true},
        {"abc", ILogger::fatal, nullptr, true},
        {"", ILogger::info, "n", false},
        {nullptr, ILogger::info, "y", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string("level=") + (c.level ? c.level : "(unset)"));
        ScopedEnv level("SONVEK_LOG_LEVEL", c.level);
        ScopedEnv colors("SONVEK_LOG_USE_COLORS", c.colors);
        // Both switches get the same value but have different defaults: empty or unset leaves
        // colors on and emoji off.
        ScopedEnv emoji("SONVEK_LOG_USE_EMOJI", c.colors);
        // Created after the variables are set, with a new logger for each case, so no setting
        // carries over.
        ConsoleLogger logger("test");
        EXPECT_EQ(c.expectedLevel, logger.getMaxLevel());
        EXPECT_EQ(c.expectedColors, logger.getUseColors());
        EXPECT_EQ(c.colors && (c.colors[0] == 'y' || c.colors[0] == 'Y'), logger.getUseEmoji());
    }
}

namespace
{
    // Owns copies of the strings, so a record stays valid after the hook has returned.
    struct HookCall
    {
        ILogger::Level level;
        std::string tag;
        std::string line;
    };
    // The hook has no parameter for user data, so it records into a global, which the test clears
    // before use.
    std::vector<HookCall> g_hookCalls;

    void recordingHook(ILogger::Level level, const char* tag, const char* line)
    {
        g_hookCalls.push_back(HookCall{level, tag, line});
    }
}

TEST(ConsoleLogger, HookReceivesEachLineSynchronouslyInsteadOfTheSinks)
{
    FramePipe pipe;
    g_hookCalls.clear();
    {
        InspectableLogger logger("test");
        logger.setFd(pipe.writeFd());
        logger.setOutputOverrideHook(recordingHook);
        logger.i("Hooked", "hello %d", 5);
        // Checked without any wait: the hook must have run before i() returned, on the calling
        // thread.
        ASSERT_EQ(1u, g_hookCalls.size());
        EXPECT_EQ(ILogger::info, g_hookCalls[0].level);
        EXPECT_EQ("Hooked", g_hookCalls[0].tag);
        ParsedLine l;
        ASSERT_TRUE(parseLine(g_hookCalls[0].line, &l));
        EXPECT_EQ("hello 5", l.message);
        // A hooked line must not even start the output queue.
        EXPECT_FALSE(logger.queue().getIsRunning());

        logger.setOutputOverrideHook(nullptr);
        logger.i("Plain", "after");
    }
    auto frames = pipe.waitFrames(1);
    // One frame only, since the hooked line never reached the descriptor and the line after
    // removing the hook did.
    ASSERT_EQ(1u, frames.size());
    EXPECT_NE(std::string::npos, frames[0].find("I/Plain: after"));
}

TEST(ConsoleLogger, DisableWritesTheQueuedLinesAndEnableRestartsTheQueue)
{
    FramePipe pipe;
    InspectableLogger logger("test");
    logger.setFd(pipe.writeFd());
    logger.i("T", "first");
    ASSERT_EQ(1u, pipe.waitFrames(1).size());

    // Lines still queued when the logger is disabled (a program's last words) are written.
    SonvekSemaphore release;
    // Keeps the output thread busy so that the next two lines are certainly still queued when
    // disable() is called.
    ASSERT_TRUE(logger.queue().submit("hold", [&release] { release.wait(); }));
    logger.i("T", "queued 1");
    logger.i("T", "queued 2");
    // The release has to come from another thread because this one is inside disable(), which has
    // to get past the held task to write the lines behind it. The delay gives disable() time to
    // begin.
    std::thread releaser([&release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release.notify();
    });
    logger.disable();
    releaser.join();
    auto queued = pipe.waitFrames(3);
    ASSERT_EQ(3u, queued.size());
    EXPECT_NE(std::string::npos, queued[2].find("I/T: queued 2"));
    EXPECT_FALSE(logger.queue().getIsRunning());
    logger.i("T", "while disabled");
    // A line logged while disabled is dropped and must not start the queue again.
    EXPECT_FALSE(logger.queue().getIsRunning());
    logger.enable();
    logger.i("T", "after");
    auto frames = pipe.waitFrames(4);
    // The frames are "first", the two queued lines and "after"; the line logged while disabled
    // leaves none.
    ASSERT_EQ(4u, frames.size());
    EXPECT_NE(std::string::npos, frames[3].find("I/T: after"));
}

TEST(ConsoleLogger, WithoutDescriptorLinesGoToThePlatformLog)
{
    // The platform log writes to standard error here, so descriptor 2 is what gets captured.
    RedirectedFd err(2);
    {
        ConsoleLogger logger("test");    // destruction writes what is still queued
        logger.e("Dev", "to the device");
    }
    err.restore();
    std::string out = err.drain();
    // The platform log puts its own level and tag in front of the formatted line, so both forms
    // appear in the output.
    EXPECT_EQ(0u, out.find("E Dev: ")) << out;
    EXPECT_NE(std::string::npos, out.find("E/Dev: to the device\n")) << out;
    // Frame marks belong to descriptor output only.
    EXPECT_EQ(std::string::npos, out.find('\x02'));
}

TEST(ConsoleLogger, DescriptorZeroIsADescriptor)
{
    // Turns descriptor 0 into the write end of a pipe, so the logger can write to a number that
    // might be mistaken for "not set".
    RedirectedFd in(0);
    RedirectedFd err(2);
    {
        ConsoleLogger logger("test");
        logger.setFd(0);
        logger.i("Zero", "x");
    }
    in.restore();
    err.restore();
    EXPECT_EQ("", err.drain());         // nothing went to the platform log device
    std::string out = in.drain();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ('\x02', out.front());
    EXPECT_EQ('\x03', out.back());
    // The message runs straight into the end mark, with no newline between them.
    EXPECT_NE(std::string::npos, out.find("I/Zero: x\x03"));
}
