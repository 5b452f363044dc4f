// Whole-file replacement of report files and commands that are ended on request.
#include "UtilsFiles.h"
#include "UtilsFilesReplace.h"

#include "ScopedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
    // Scratch directory for one test, removed with its contents when the test leaves its scope.
    // The path stays empty when mkdtemp fails, so a test checks it before building file names from
    // it.
    struct TempDir
    {
        std::string path;
        TempDir()
        {
            // mkdtemp writes the chosen name over the X's, so this has to be a writable array and
            // not a pointer to a literal.
            char tmpl[] = "/tmp/sv-replace-XXXXXX";
            path = mkdtemp(tmpl) != nullptr ? tmpl : "";
        }
        ~TempDir() { Utils::recursiveDelete(path.c_str()); }
        std::string file(const char* name) const { return path + "/" + name; }
    };

    // A file that is missing or cannot be opened reads as an empty string, which the polling for
    // the pid file relies on.
    std::string slurp(const std::string& fn)
    {
        std::ifstream f(fn, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // The writer succeeds only if fwrite took every byte. Since stdio buffers, a disk error may
    // show up only at the later flush, outside this lambda.
    bool writeText(const std::string& path, const std::string& text, std::string* err = nullptr)
    {
        return Utils::replaceFileAtomically(
            path, [&text](FILE* fp) { return fwrite(text.data(), 1, text.size(), fp) == text.size(); }, err);
    }

    size_t entriesIn(const std::string& dir)
    {
        return Utils::getDirectoryFiles(dir, nullptr).size();
    }
}

TEST(UtilsFilesReplace, NewTextReplacesTheFileAndKeepsItsMode)
{
    TempDir d;
    ASSERT_FALSE(d.path.empty());
    const std::string fn = d.file("report.json");

    ASSERT_TRUE(writeText(fn, "first"));
    struct stat st;
    ASSERT_EQ(0, stat(fn.c_str(), &st));
    // umask can only be read by setting it, so the old value is put back at once. With a mask of
    // 022 the expected mode is 0666 & ~022 = 0644.
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(0666 & ~mask, st.st_mode & 0777) << "a new report gets the mode fopen would give it";

    // Under a mask of 022 this differs from the default 0644, so finding it after the rewrite
    // shows that the mode came from the old file.
    ASSERT_EQ(0, chmod(fn.c_str(), 0640));
    ASSERT_TRUE(writeText(fn, "second, longer text"));
    EXPECT_EQ("second, longer text", slurp(fn));
    ASSERT_EQ(0, stat(fn.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    EXPECT_EQ(1u, entriesIn(d.path)) << "no temporary file stays behind";
}

TEST(UtilsFilesReplace, FailuresLeaveTheOldFileWholeAndNoTemporaryFile)
{
    TempDir d;
    ASSERT_FALSE(d.path.empty());
    const std::string fn = d.file("report.json");
    ASSERT_TRUE(writeText(fn, "kept"));

    std::string err;
    // The writer reports its own failure.
    EXPECT_FALSE(Utils::replaceFileAtomically(fn, [](FILE* fp) { fputs("half", fp); return false; }, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ("kept", slurp(fn));

    // A write the file system refuses: the file size limit makes the flush fail with EFBIG.
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    // By default SIGXFSZ would end the test process; ignored, the oversized write returns an error
    // instead.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit drops, so it can be raised again without privileges. The 100000 bytes
    // written below go well past 4096.
    small.rlim_cur = 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    err.clear();
    const bool ok = writeText(fn, std::string(100000, 'x'), &err);
    // Limit and handler apply to the whole process, so both are restored before any check can
    // produce output.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(ok) << "a failed write must not be reported as written";
    EXPECT_NE(std::string::npos, err.find("failed")) << err;
    EXPECT_EQ("kept", slurp(fn));

    // A directory that does not exist, and a name that is a directory.
    EXPECT_FALSE(writeText(d.file("missing/report.json"), "x", &err));
    EXPECT_FALSE(writeText(d.path + "/", "x", &err));
    EXPECT_EQ(1u, entriesIn(d.path));
}

TEST(UtilsFilesReplace, ReaderPollingDuringRewritesSeesOnlyWholeFiles)
{
    TempDir d;
    ASSERT_FALSE(d.path.empty());
    const std::string fn = d.file("report.json");
    // The texts differ in letter and length, so a mixed, shortened or empty read equals neither
    // and counts as torn.
    const std::string a(64 * 1024, 'a');
    const std::string b(192 * 1024, 'b');
    ASSERT_TRUE(writeText(fn, a));

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    ScopedThread reader([&] {
        while (!done)
        {
            const std::string got = slurp(fn);
            if (got != a && got != b)
            {
                torn++;
            }
            reads++;
        }
    }, [&] { done = true; });
    // Even rounds write b and odd ones a. The file starts as a, so each round changes its content,
    // and the last round, 299, leaves a.
    for (int i = 0; i < 300; i++)
    {
        ASSERT_TRUE(writeText(fn, (i % 2) ? a : b));
    }
    // Let the reader see at least a few files whatever the machine's load.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reads < 20 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The reader's loop has no other exit than this flag, so it must be set before the join.
    done = true;
    reader.join();
    EXPECT_EQ(0, torn.load()) << "of " << reads.load() << " reads";
    EXPECT_GE(reads.load(), 20);
}

TEST(UtilsFilesReplace, CancelEndsARunningCommandAndItsGroup)
{
    TempDir d;
    ASSERT_FALSE(d.path.empty());
    const std::string pidFile = d.file("pid");
    // The child records its own pid, then waits far longer than the test.
    const std::string cmd = "sleep 120 & echo $! > " + pidFile + "; wait";
    std::atomic<bool> cancel{false};
    auto result = std::async(std::launch::async, [&] {
        return Utils::getOutputOfSystemCmdUnlessCancelled(nullptr, "test", cmd.c_str(), 600000, &cancel);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The shell creates the file before echo fills it; missing and still empty both read as "" and
    // keep the loop waiting.
    while (slurp(pidFile).empty() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // atoi stops at the newline and gives 0 for an empty text, so a pid that never arrived fails
    // the next check.
    const pid_t child = atoi(slurp(pidFile).c_str());
    ASSERT_GT(child, 0);
    cancel = true;
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ("", result.get());
    // The sleeping grandchild went with the group (it may linger as a zombie of init briefly).
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline)
    {
        std::ifstream st("/proc/" + std::to_string(child) + "/stat");
        std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
        // The process name sits in parentheses and may contain some itself, so the last one marks
        // its end. The state letter follows two characters on: in "4242 (sleep) Z 1" the
        // parenthesis is at index 11 and Z at 13. An empty text means the process entry no longer
        // exists.
        const size_t close = all.rfind(')');
        gone = all.empty() || (close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z');
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);

    // Without a cancel the command runs to its end as before.
    std::atomic<bool> never{false};
    EXPECT_EQ("hello\n", Utils::getOutputOfSystemCmdUnlessCancelled(nullptr, "test", "echo hello", 60000, &never));
}
