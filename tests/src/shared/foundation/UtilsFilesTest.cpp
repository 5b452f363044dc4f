/*
 * Runs the Utils helpers for files, environment variables and shell commands against the real
 * system, with real directories, symlinks, locks and child processes. Tests that create files do
 * so inside a FilesTempDir, act through Utils, then look at the disk with plain system calls, so a
 * helper does not vouch for itself. Logged errors are gathered by a CapturingLogger and read
 * through reported(). The environment is shared by the whole process, so a test sets its variables
 * before the call that reads them, and the tests that redirect TMP put the earlier value back at
 * their end.
 */
#include "CapturingLogger.h"
#include "UtilsFiles.h"
#include "UtilsShellText.h"
#include "UtilsClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    typedef std::vector<std::string> Strings;

    // What was reported: the error and fatal lines as "E/tag: text" or "F/tag: text".
    Strings reported(CapturingLogger& log)
    {
        Strings out;
        // Lines of other levels are skipped, so an empty result means that no error was logged,
        // not that the log is empty.
        for (const auto& l : log.lines())
            if (l.level == ILogger::error || l.level == ILogger::fatal)
                out.push_back(std::string(l.level == ILogger::error ? "E/" : "F/") + l.tag + ": " + l.text);
        return out;
    }

    // Owns one uniquely named directory for as long as the object lives. The destructor removes it
    // with all its contents, so a test needs no cleanup of its own for files below it.
    class FilesTempDir
    {
    public:
        FilesTempDir()
        {
            std::string tmpl = "/tmp/sv-files-XXXXXX";
            // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and
            // the name is final only after the call. That is why path is assigned afterwards.
            EXPECT_NE(nullptr, mkdtemp(&tmpl[0]));
            path = tmpl;
        }
        ~FilesTempDir()
        {
            // rm -rf does not follow symlinks, so a link a test leaves behind, even one to "/", is
            // removed without its target.
            std::string cmd = "rm -rf '" + path + "'";
            EXPECT_EQ(0, system(cmd.c_str()));
        }
        // Joins with exactly one slash, so rel is given without a leading one. Several tests
        // compare the result character by character.
        std::string operator/(const std::string& rel) const { return path + "/" + rel; }
        std::string path;
    };

    // Creates the file or truncates an existing one; the parent directory must already be there.
    // Failure is not reported here and shows only in later expectations. The stream closes on
    // return, so the content can be read straight after the call.
    void writeFile(const std::string& path, const std::string& content)
    {
        std::ofstream f(path, std::ios::binary);
        f << content;
    }

    // lstat looks at the name itself and does not follow a link, so a dangling symlink still
    // counts as existing. The tests on deleted links rely on this.
    bool exists(const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    // readdir promises no order, so listings are sorted before comparison. The order is by byte
    // value: "x.WAV" comes before "x.wav.bak" because capitals sort lower.
    Strings sorted(Strings v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }

    // Processes of a process group that are still alive (zombies waiting for their reaper excluded).
    std::vector<int> liveMembersOfGroup(int pgid)
    {
        std::vector<int> rc;
        DIR* d = opendir("/proc");
        if (d == nullptr)
        {
            return rc;
        }
        while (struct dirent* e = readdir(d))
        {
            // Process directories have numeric names. atoi gives 0 for entries such as "self" or
            // "..", which the next check drops.
            int pid = atoi(e->d_name);
            if (pid <= 0)
            {
                continue;
            }
            // Read with plain calls: a process that ends between the listing and the read makes the
            // read fail, which a stream would throw out of this loop.
            std::string text;
            int fd = open(("/proc/" + std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
            {
                // One read is enough, because only the first few fields of the line are used.
                char buf[1024];
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n > 0)
                {
                    text.assign(buf, static_cast<size_t>(n));
                }
                close(fd);
            }
            // The command name stands in parentheses and may itself contain spaces or ")", so the
            // split is at the last one: "12 (a) b) S 1 12" leaves " S 1 12". Text left empty by a
            // failed read finds none and is skipped. This variable hides the close() function for
            // the rest of the loop body, so the descriptor has to be closed above.
            size_t close = text.rfind(')');
            if (close == std::string::npos)
            {
                continue;
            }
            std::istringstream rest(text.substr(close + 1));
            char state = 0;
            int ppid = 0, pgrp = 0;
            rest >> state >> ppid >> pgrp;
            if (pgrp == pgid && state != 'Z' && state != 'X')
            {
                rc.push_back(pid);
            }
        }
        closedir(d);
        return rc;
    }
}

// The table fixes the splitting rules. A backslash separates like a slash, only the last dot
// starts an extension ("y.tar.gz" gives "y.tar" and "gz"), and a leading dot starts none, so
// ".profile" is all base name. A trailing slash means an empty file name, and "/a/b/" then reports
// "a" as parent, not "b".
TEST(UtilsFiles, FileNameParts)
{
    struct Case
    {
        const char* path;
        const char* full;
        const char* base;
        const char* ext;
        const char* parent;
    };
    const Case cases[] = {
        {"/a/b/c.txt", "c.txt", "c", "txt", "b"},
        {"c.txt", "c.txt", "c", "txt", ""},
        {"/c.txt", "c.txt", "c", "txt", ""},
        {"a\\b", "b", "b", "", "a"},
        {"/x/y.tar.gz", "y.tar.gz", "y.tar", "gz", "x"},
        {"/home/.profile", ".profile", ".profile", "", "home"},
        {"/a/b/", "", "", "", "a"},
        {"/a/b/c.wav", "c.wav", "c", "wav", "b"},
        {"", "", "", "", ""},
    };
    for (const Case& c : cases)
    {
        // Adds the path to any failure message, as otherwise all cases would report the same line.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.full, Utils::getFullFileName(c.path));
        EXPECT_EQ(c.base, Utils::getFileBaseName(c.path));
        EXPECT_EQ(c.ext, Utils::getFileExtension(c.path));
        EXPECT_EQ(c.parent, Utils::getFileParentDirName(c.path));
    }
}

TEST(UtilsFiles, MakePathAndRecursiveDeleteCount)
{
    FilesTempDir t;
    std::string deep = t / "a/b/c";
    EXPECT_TRUE(Utils::makePath(deep.c_str(), 0700));
    // The second call finds everything in place: an existing directory is success, not an error.
    EXPECT_TRUE(Utils::makePath(deep.c_str(), 0700));
    struct stat st;
    ASSERT_EQ(0, stat((t / "a/b").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Backslashes are accepted as separators, so this creates x/y and not a single entry with
    // backslashes in its name.
    std::string back = t.path + "\\x\\y";
    EXPECT_TRUE(Utils::makePath(back.c_str(), 0700));
    EXPECT_TRUE(exists(t / "x/y"));

    writeFile(t / "plain", "p");
    // A plain file blocks the path both as a middle component and, on the next line, as the final
    // one.
    EXPECT_FALSE(Utils::makePath((t / "plain/sub").c_str(), 0700));
    EXPECT_FALSE(Utils::makePath((t / "plain").c_str(), 0700));
    EXPECT_FALSE(Utils::makePath("", 0700));

    std::string root = t / "tree";
    ASSERT_TRUE(Utils::makePath((root + "/empty").c_str(), 0700));
    writeFile(root + "/f1", "1");
    writeFile(root + "/f2", "2");
    // The count includes the root itself: f1, f2, empty and tree make 4.
    EXPECT_EQ(4, Utils::recursiveDelete(root.c_str()));
    EXPECT_FALSE(exists(root));
}

TEST(UtilsFiles, RecursiveDeleteRemovesLinksNotTheirTargets)
{
    FilesTempDir t;
    std::string outside = t / "outside";
    ASSERT_TRUE(Utils::makePath(outside.c_str(), 0700));
    writeFile(outside + "/keep.txt", "precious");

    std::string root = t / "tree";
    ASSERT_TRUE(Utils::makePath((root + "/sub").c_str(), 0700));
    // A walk that followed this link would delete keep.txt in the directory outside the tree.
    ASSERT_EQ(0, symlink(outside.c_str(), (root + "/sub/linkToDir").c_str()));
    ASSERT_EQ(0, symlink((outside + "/keep.txt").c_str(), (root + "/linkToFile").c_str()));

    // root, sub, the two links.
    EXPECT_EQ(4, Utils::recursiveDelete((root + "/").c_str()));
    EXPECT_FALSE(exists(root));
    EXPECT_TRUE(exists(outside + "/keep.txt"));

    // A root that is itself a link: the link goes, the directory stays.
    ASSERT_EQ(0, symlink(outside.c_str(), (t / "rootLink").c_str()));
    EXPECT_EQ(1, Utils::recursiveDelete((t / "rootLink").c_str()));
    EXPECT_FALSE(exists(t / "rootLink"));
    EXPECT_TRUE(exists(outside + "/keep.txt"));

    // Nothing to delete and refusal look the same to the caller: both return 0.
    EXPECT_EQ(0, Utils::recursiveDelete(""));
    EXPECT_EQ(0, Utils::recursiveDelete(nullptr));
    EXPECT_EQ(0, Utils::recursiveDelete("/"));
    EXPECT_EQ(0, Utils::recursiveDelete("///"));
}

// Paths whose spelling hides what they name. The calls run in a child confined to a temporary
// directory with chroot, so a guard that let one through would empty that directory, not the machine.
TEST(UtilsFiles, RecursiveDeleteRefusesPathsThatResolveToTheTop)
{
    // chroot needs root privileges, so without them the test is skipped before anything is
    // created.
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "confining the calls needs chroot";
    }
    FilesTempDir t;
    // Each marker sits in a different place, so a deletion that got through would leave a visible
    // gap and tell which path caused it.
    const Strings markers = {"m", "a/keep", "a/b/bfile", "var/vfile", "b/bm"};
    ASSERT_TRUE(Utils::makePath((t / "a/b/c").c_str(), 0700));
    ASSERT_TRUE(Utils::makePath((t / "var").c_str(), 0700));
    ASSERT_TRUE(Utils::makePath((t / "b").c_str(), 0700));
    for (const std::string& m : markers)
    {
        writeFile(t / m, "x");
    }
    // Once the child is confined, "/" is the temporary directory, so a/toRoot/b names its
    // top-level b. For the parent the same link points to the real root, which is why the parent
    // checks it only through exists(), which does not follow it.
    ASSERT_EQ(0, symlink("/", (t / "a/toRoot").c_str()));

    // The spellings end in three kinds of place. Some resolve to the top, such as "/a/./b/../.."
    // or "../../..", since the parent of the root is the root. Some resolve to a directory
    // directly below it, such as "/a/b/..", which is "/a", or "/a/toRoot/b", which is "/b". The
    // last one does not exist. For each of them the expected count is 0.
    const char* refused[] = {
        "/", "//", "/.", "//.", "/var/..", "/var/../", "/a/..", "/a", "/a/", "/a/b/..", "/a/./b/../..",
        "a/..", "../../..", "./.", "/a/toRoot/b", "/missing/x",
    };
    const size_t refusedCount = sizeof(refused) / sizeof(refused[0]);

    // After fork the child has its own copy of memory, so its results come back through a pipe and
    // the parent does the checking.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        close(fds[0]);
        // chroot leaves the working directory where it was. Without chdir("/") the relative cases
        // such as "a/.." would start outside the confined tree.
        if (chroot(t.path.c_str()) != 0 || chdir("/") != 0)
        {
            // _exit skips destructors, exit handlers and the flushing of stdio buffers copied by
            // fork. These belong to the parent, which still needs the temporary directory.
            _exit(100);
        }
        // One result per case, then the two paths here that may go: "/a/toRoot/." is the link itself,
        // which goes without what it names, and "/a/b/c/.." is "/a/b".
        std::vector<int> results;
        for (const char* path : refused)
        {
            results.push_back(Utils::recursiveDelete(path));
        }
        results.push_back(Utils::recursiveDelete("/a/toRoot/."));
        results.push_back(Utils::recursiveDelete("/a/b/c/.."));
        // With 4-byte ints, 16 refused paths and 2 allowed ones make 72 bytes, which fit in the
        // pipe at once, so the child does not wait for the parent to read.
        ssize_t n = write(fds[1], results.data(), results.size() * sizeof(int));
        _exit(n == static_cast<ssize_t>(results.size() * sizeof(int)) ? 0 : 101);
    }
    // The parent must drop its own write end before reading. Otherwise a child that died early
    // would never produce end of file and the loop would hang.
    close(fds[1]);
    // Filled with -1, a value no case expects, so a result that never arrived fails its check
    // instead of passing as 0.
    std::vector<int> results(refusedCount + 2, -1);
    size_t got = 0;
    while (got < results.size() * sizeof(int))
    {
        // A pipe read may return fewer bytes than asked for, so got counts bytes and the next read
        // continues in the middle of the array.
        ssize_t n = read(fds[0], reinterpret_cast<char*>(results.data()) + got, results.size() * sizeof(int) - got);
        if (n <= 0)
        {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    // Reaps the child and tells how it ended: 100 means it could not be confined, 101 that its
    // results were not written whole.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    for (size_t i = 0; i < refusedCount; i++)
    {
        EXPECT_EQ(0, results[i]) << refused[i];
    }
    EXPECT_EQ(1, results[refusedCount]);
    EXPECT_FALSE(exists(t / "a/toRoot"));
    // b, its file and c.
    EXPECT_EQ(3, results[refusedCount + 1]);
    EXPECT_FALSE(exists(t / "a/b"));
    // Only a/b/bfile may be missing, as it went with "/a/b/c/..". That b/bm is still there shows
    // that removing the link left its target alone.
    for (const std::string& m : markers)
    {
        if (m != "a/b/bfile")
        {
            EXPECT_TRUE(exists(t / m)) << m;
        }
    }
}

TEST(UtilsFiles, DirectoryListings)
{
    FilesTempDir t;
    for (const char* f : {"x.wav", "x.WAV", "x.wav.bak", "noext", "y.wav"})
    {
        writeFile(t / f, "");
    }
    ASSERT_TRUE(Utils::makePath((t / "d.wav").c_str(), 0700));
    ASSERT_TRUE(Utils::makePath((t / "sub").c_str(), 0700));

    // The filter is a list ended by nullptr. It compares case and looks only at the last
    // extension, so x.WAV and x.wav.bak are left out, as is d.wav, which is a directory.
    const char* wav[] = {"wav", nullptr};
    EXPECT_EQ((Strings{"x.wav", "y.wav"}), sorted(Utils::getDirectoryFiles(t.path, wav)));
    const char* two[] = {"bak", "WAV", nullptr};
    EXPECT_EQ((Strings{"x.WAV", "x.wav.bak"}), sorted(Utils::getDirectoryFiles(t.path, two)));
    // An empty list matches no file, while a null pointer in place of the list, two lines down,
    // means no filter and returns all five files.
    const char* none[] = {nullptr};
    EXPECT_TRUE(Utils::getDirectoryFiles(t.path, none).empty());
    EXPECT_EQ(5u, Utils::getDirectoryFiles(t.path + "/", nullptr).size());
    // The "." and ".." entries are part of the result, so callers that descend into it have to
    // skip them.
    EXPECT_EQ((Strings{".", "..", "d.wav", "sub"}), sorted(Utils::getDirectorySubdirectories(t.path)));
    EXPECT_TRUE(Utils::getDirectorySubdirectories(t / "missing").empty());

    tinydir_dir dir;
    // Cleared so that the value checked next can only come from the call in between.
    errno = 0;
    EXPECT_EQ(-1, tinydir_open(&dir, ""));
    EXPECT_EQ(EINVAL, errno);
    std::string tooLong(5000, 'a');
    EXPECT_EQ(-1, tinydir_open(&dir, tooLong.c_str()));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_EQ(-1, tinydir_open(&dir, (t / "missing").c_str()));
    EXPECT_EQ(ENOENT, errno);

    // The trailing slash is dropped from dir.path, so the file paths built from it have a single
    // separator.
    ASSERT_EQ(0, tinydir_open(&dir, (t.path + "/").c_str()));
    EXPECT_EQ(t.path, dir.path);
    int seen = 0;
    while (dir.has_next)
    {
        tinydir_file file;
        ASSERT_EQ(0, tinydir_readfile(&dir, &file));
        EXPECT_EQ(t.path + "/" + file.name, file.path);
        if (strcmp(file.name, "x.wav.bak") == 0)
        {
            EXPECT_STREQ("bak", file.extension);
        }
        // A name without a dot has an empty extension, not a null one, so it can be compared as a
        // string.
        if (strcmp(file.name, "noext") == 0)
        {
            EXPECT_STREQ("", file.extension);
        }
        seen++;
        // Moves to the next entry. Without this has_next would stay true and the loop would not
        // end.
        tinydir_next(&dir);
    }
    // Five files, two directories, "." and ".." make 9.
    EXPECT_EQ(9, seen);
    tinydir_file file;
    // With the listing used up but still open, reading an entry fails with ENOENT and does not
    // repeat the last one.
    EXPECT_EQ(-1, tinydir_readfile(&dir, &file));
    EXPECT_EQ(ENOENT, errno);
    tinydir_close(&dir);
}

TEST(UtilsFiles, ReadTextFileWaitsForTheExclusiveLock)
{
    FilesTempDir t;
    std::string fn = t / "doc.txt";
    // The explicit length of 10 keeps the zero byte and "tail" in the file. The text read back
    // ends at that zero byte, hence "hello".
    writeFile(fn, std::string("hello\0tail", 10));
    EXPECT_EQ("hello", Utils::readTextFile(fn.c_str()));
    EXPECT_EQ("", Utils::readTextFile((t / "missing").c_str()));
    writeFile(t / "empty", "");
    EXPECT_EQ("", Utils::readTextFile((t / "empty").c_str()));
    // A directory reads as empty text, just like a missing file, so the result alone does not tell
    // these cases apart.
    EXPECT_EQ("", Utils::readTextFile(t.path.c_str()));

    // "r+b" allows writing without truncating, so the bytes after the first five stay as they
    // were.
    FILE* holder = Utils::fileOpen(fn.c_str(), "r+b", Utils::flmExclusive);
    ASSERT_NE(nullptr, holder);
    auto reader = std::async(std::launch::async, [&] { return Utils::readTextFile(fn.c_str()); });
    // After 200 ms the reader must still be waiting, which shows that the lock holds between two
    // opens in the same process.
    EXPECT_EQ(std::future_status::timeout, reader.wait_for(std::chrono::milliseconds(200)));
    // Overwrites the first five bytes only. The zero byte after them is still there, so the reader
    // gets exactly "HELLO".
    fputs("HELLO", holder);
    // Flushed while the lock is still held, so the new text is in the file before the waiting
    // reader can go on.
    fflush(holder);
    Utils::fileClose(holder);
    EXPECT_EQ("HELLO", reader.get());

    // Shared locks coexist.
    FILE* s1 = Utils::fileOpen(fn.c_str(), "rb", Utils::flmShared);
    FILE* s2 = Utils::fileOpen(fn.c_str(), "rb", Utils::flmShared);
    EXPECT_NE(nullptr, s1);
    EXPECT_NE(nullptr, s2);
    Utils::fileClose(s1);
    Utils::fileClose(s2);

    EXPECT_EQ(nullptr, Utils::fileOpen((t / "missing").c_str(), "rb", Utils::flmShared));
    EXPECT_FALSE(Utils::fileLock(nullptr, Utils::flmNone));
}

TEST(UtilsFiles, TempDirectoryAndFiles)
{
    const char* vars[] = {"TMP", "TEMP", "TMPDIR", "USERPROFILE"};
    // The flag separates a variable that was unset from one set to an empty string, so that each
    // is restored as it was. The text is copied before unsetenv, because the pointer from getenv
    // need not outlive a change.
    std::vector<std::pair<std::string, bool>> saved;
    for (const char* v : vars)
    {
        const char* cur = getenv(v);
        saved.emplace_back(cur ? cur : "", cur != nullptr);
        unsetenv(v);
    }

    EXPECT_EQ("/tmp", Utils::getTempDirectory());
    // The steps below build up precedence: TMPDIR is used while the others are unset, an empty
    // TEMP is passed over, a TMP of slashes alone counts as empty too, and a real TMP finally
    // wins. Trailing slashes are trimmed each time.
    setenv("TMPDIR", "/var/tmp//", 1);
    EXPECT_EQ("/var/tmp", Utils::getTempDirectory());
    setenv("TEMP", "", 1);
    EXPECT_EQ("/var/tmp", Utils::getTempDirectory());
    setenv("TMP", "///", 1);
    EXPECT_EQ("/var/tmp", Utils::getTempDirectory());
    setenv("TMP", "/first/", 1);
    EXPECT_EQ("/first", Utils::getTempDirectory());

    FilesTempDir t;
    setenv("TMP", t.path.c_str(), 1);
    // A null directory means the one from getTempDirectory(), which TMP has just pointed at the
    // test's own directory.
    std::string f1 = Utils::makeTempFile(nullptr, "pre");
    std::string f2 = Utils::makeTempFile(t.path.c_str(), "pre");
    EXPECT_EQ(t.path + "/pre", f1.substr(0, t.path.size() + 4));
    // The 10 characters after the directory are "/pre", which is 4, and 6 generated ones.
    EXPECT_EQ(t.path.size() + 10, f1.size());
    EXPECT_NE(f1, f2);
    EXPECT_TRUE(exists(f1));
    EXPECT_TRUE(exists(f2));
    EXPECT_EQ("", Utils::makeTempFile((t / "missing").c_str(), "x"));

    // The checks above are all EXPECT, which continue after a failure, so this restore is reached
    // even when one fails. saved and vars share their index.
    for (size_t i = 0; i < saved.size(); i++)
    {
        if (saved[i].second)
        {
            setenv(vars[i], saved[i].first.c_str(), 1);
        }
        else
        {
            unsetenv(vars[i]);
        }
    }
}

TEST(UtilsFiles, EnsureDirectoryIsAvailable)
{
    FilesTempDir t;
    // It is not passed to Utils, yet the fatal line below is read from it, so it has to exist
    // before the call that reports.
    CapturingLogger log;
    std::string savedTmp = getenv("TMP") ? getenv("TMP") : "";
    bool hadTmp = getenv("TMP") != nullptr;
    // The fallback directory is created under TMP, so pointing it here keeps that directory inside
    // the tree that is removed at the end.
    setenv("TMP", t.path.c_str(), 1);

    std::string dir = t / "data/store";
    // The first argument is both input and output. A directory that can be created keeps its name
    // and gets mode 0700; the second argument is not used then.
    Utils::ensureDirectoryIsAvailable(dir, "/fallback");
    EXPECT_EQ(t / "data/store", dir);
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    setenv("SV_TEST_STORE", (t / "fromEnv").c_str(), 1);
    // A leading "$" names an environment variable. Its value is taken as the base and the second
    // argument is appended, which gives fromEnv/sonvek.
    dir = "$SV_TEST_STORE";
    Utils::ensureDirectoryIsAvailable(dir, "/sonvek");
    EXPECT_EQ(t / "fromEnv/sonvek", dir);
    EXPECT_TRUE(exists(dir));

    // A plain file in the place of the directory cannot be used, so dir is rewritten to TMP plus
    // "/fallback" and one fatal line names the original path.
    writeFile(t / "aFile", "x");
    dir = t / "aFile";
    Utils::ensureDirectoryIsAvailable(dir, "/fallback");
    EXPECT_EQ(t / "fallback", dir);
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(1u, reported(log).size());
    EXPECT_EQ("F/Utils: directory '" + (t / "aFile") + "' is not a directory", reported(log)[0]);

    // An empty name with no fallback yields the temporary directory itself.
    dir.clear();
    Utils::ensureDirectoryIsAvailable(dir, nullptr);
    EXPECT_EQ(t.path, dir);

    EXPECT_EQ("/etc/sonvekbridged", Utils::getSystemAppStorageDirectory("sonvekbridged"));
    EXPECT_EQ("/etc", Utils::getSystemAppStorageDirectory(nullptr));

    if (hadTmp)
    {
        setenv("TMP", savedTmp.c_str(), 1);
    }
    else
    {
        unsetenv("TMP");
    }
}

TEST(UtilsFiles, EnvironmentGetters)
{
    unsetenv("SV_TEST_ENV");
    // The default applies only when the variable is unset. A null default string becomes empty
    // text.
    EXPECT_EQ("dflt", Utils::getEnvString("SV_TEST_ENV", "dflt"));
    EXPECT_EQ("", Utils::getEnvString("SV_TEST_ENV", nullptr));
    EXPECT_EQ(-7, Utils::getEnvInt("SV_TEST_ENV", -7));
    EXPECT_TRUE(Utils::getEnvBool("SV_TEST_ENV", true));

    struct Case
    {
        const char* value;
        int asInt;
        bool asBool;
    };
    // A variable that is set but holds no number gives 0, not the default of 99, and leading
    // digits count: "12abc" is 12. For booleans "yes", "Y", "True" and "12abc" are true, while
    // "-5", "0", "no" and an empty value are false.
    const Case cases[] = {
        {"yes", 0, true}, {"no", 0, false}, {"", 0, false}, {"12abc", 12, true},
        {"True", 0, true}, {"-5", -5, false}, {"0", 0, false}, {"Y", 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        setenv("SV_TEST_ENV", c.value, 1);
        EXPECT_EQ(c.value, Utils::getEnvString("SV_TEST_ENV", "dflt"));
        EXPECT_EQ(c.asInt, Utils::getEnvInt("SV_TEST_ENV", 99));
        // The default is the opposite of what is expected, so a getter that fell back to it would
        // fail.
        EXPECT_EQ(c.asBool, Utils::getEnvBool("SV_TEST_ENV", !c.asBool));
    }
    unsetenv("SV_TEST_ENV");
}

TEST(UtilsFiles, PlaceholdersExpandOnceOverTheText)
{
    setenv("SV_PH_HOME", "/h", 1);
    unsetenv("SV_PH_UNSET");
    struct Case
    {
        const char* text;
        const char* expected;
    };
    // An unset variable and an empty name both expand to nothing. A placeholder without its
    // closing brace stays as written, even after a complete one in the same text.
    const Case cases[] = {
        {"$@{SV_PH_HOME}/x", "/h/x"},
        {"$@{SV_PH_UNSET}/x", "/x"},
        {"a$@{SV_PH_HOME", "a$@{SV_PH_HOME"},
        {"$@{SV_PH_HOME}:$@{SV_PH_HOME}", "/h:/h"},
        {"$@{SV_PH_HOME}$@{SV_PH_HOME", "/h$@{SV_PH_HOME"},
        {"$@{}x", "x"},
        {"no placeholders", "no placeholders"},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, Utils::replaceEnvPlaceHolders(c.text));
    }
    EXPECT_EQ("", Utils::replaceEnvPlaceHolders(nullptr));

    // Values that name each other: one pass, values kept as they are.
    setenv("SV_PH_A", "<$@{SV_PH_B}>", 1);
    setenv("SV_PH_B", "[$@{SV_PH_A}]", 1);
    // The value of SV_PH_A mentions SV_PH_B and the other way round. Both mentions stay as text,
    // because what was inserted is not scanned again.
    EXPECT_EQ("<$@{SV_PH_B}>[$@{SV_PH_A}]", Utils::replaceEnvPlaceHolders("$@{SV_PH_A}$@{SV_PH_B}"));
    setenv("SV_PH_SELF", "x$@{SV_PH_SELF}", 1);
    // Scanning the result again would never finish here, since each pass would bring the
    // placeholder back.
    EXPECT_EQ("x$@{SV_PH_SELF}", Utils::replaceEnvPlaceHolders("$@{SV_PH_SELF}"));
}

TEST(UtilsFiles, ShellPlaceholdersStayData)
{
    FilesTempDir t;
    std::string marker = t / "pwned";
    // The value closes a single quote and goes on with a touch command. Were any of it parsed as
    // shell text, the marker file would appear.
    setenv("SV_PH_EVIL", ("x'; touch " + marker + "; echo '$(id) `id` \"q\"").c_str(), 1);
    setenv("SV_PH_DIR", (t.path + "/with space").c_str(), 1);

    // printf repeats its format for each argument, so the unset variable must still arrive as an
    // empty word: that gives the last "|" in the expected output. The value with a space must stay
    // one word together with the "/f" after it.
    std::string cmd = Utils::replaceEnvPlaceHoldersForShell("printf '%s|' $@{SV_PH_EVIL} $@{SV_PH_DIR}/f $@{SV_PH_UNSET}");
    std::string out = Utils::getOutputOfSystemCmd(nullptr, "test", cmd.c_str(), 5000);
    EXPECT_EQ(std::string(getenv("SV_PH_EVIL")) + "|" + t.path + "/with space/f||", out);
    EXPECT_FALSE(exists(marker));
}

// Whatever a value holds and wherever its placeholder stands, it stays data: the command prints it
// back unchanged and never runs what it carries.
TEST(UtilsFiles, ShellPlaceholdersStayDataInEveryQuotingPosition)
{
    FilesTempDir t;
    const std::string marker = t / "pwned";
    const std::string touch = "touch " + marker;
    // Each value is aimed at some context: closing either kind of quote, command substitution, a
    // line break, a separator, a trailing backslash, file name matching, variable expansion, and
    // nothing at all.
    const std::string values[] = {
        "a\"; " + touch + "; echo \"",
        "a'; " + touch + "; echo '",
        "$(" + touch + ")",
        "`" + touch + "`",
        "x\n" + touch + "\n",
        "; " + touch,
        "a\\\"b\\",
        "*",
        "${HOME}$(( 1 + 1 ))",
        "",
    };
    struct Position
    {
        const char* name;
        const char* cmd;
        const char* prefix;     // what the command prints around the value
        const char* suffix;
    };
    // Covers the places where a shell reads text by different rules. A reference that is right in
    // one, such as a bare word, would split the value or print its own name in another, such as
    // single quotes.
    const Position positions[] = {
        {"bare", "printf '%s' $@{SV_PH_V}", "", ""},
        {"bare, part of a word", "printf '%s' x$@{SV_PH_V}y", "x", "y"},
        {"inside double quotes", "printf '%s' \"<$@{SV_PH_V}>\"", "<", ">"},
        {"inside single quotes", "printf '%s' '<$@{SV_PH_V}>'", "<", ">"},
        {"in an assignment", "A=$@{SV_PH_V}; printf '%s' \"$A\"", "", ""},
        {"inside a command substitution in double quotes", "printf '%s' \"$(printf '%s' \"$@{SV_PH_V}\")\"", "",
         ""},
        {"inside back quotes", "printf '%s' \"`printf '[%s]' $@{SV_PH_V}`\"", "[", "]"},
        {"single quotes inside a command substitution", "printf '%s' \"$(printf '%s' '$@{SV_PH_V}')\"", "", ""},
    };
    for (const std::string& v : values)
    {
        setenv("SV_PH_V", v.c_str(), 1);
        for (const Position& p : positions)
        {
            SCOPED_TRACE(std::string(p.name) + " with value [" + v + "]");
            // A command substitution drops trailing newlines, as it does for any output.
            std::string expected = p.prefix + v + p.suffix;
            // The case is chosen by words in the position's name, so renaming a position changes
            // what is expected of it. With the "]" suffix a value's newline is not at the end of
            // the output and is kept.
            if (std::string(p.name).find("substitution") != std::string::npos ||
                std::string(p.name).find("back quotes") != std::string::npos)
            {
                while (!expected.empty() && expected.back() == '\n' && p.suffix[0] == 0)
                {
                    expected.pop_back();
                }
            }
            std::string expanded = Utils::replaceEnvPlaceHoldersForShell(p.cmd);
            // The expanded text must hold a reference to the variable, not its value. An empty
            // value would be found in any text, so for it the check compares npos with itself.
            EXPECT_EQ(std::string::npos, v.empty() ? std::string::npos : expanded.find(v));
            EXPECT_EQ(expected, Utils::getOutputOfSystemCmd(nullptr, "T", expanded.c_str(), 5000));
            // The same command unexpanded: getOutputOfSystemCmd expands placeholders itself, and
            // both routes must print the same.
            EXPECT_EQ(expected, Utils::getOutputOfSystemCmd(nullptr, "T", p.cmd, 5000));
            EXPECT_FALSE(exists(marker));
        }
        // In a comment a value ends nothing: a line break in it does not end the comment.
        EXPECT_EQ("ok", Utils::getOutputOfSystemCmd(nullptr, "T", "printf ok # don't $@{SV_PH_V}", 5000));
        EXPECT_FALSE(exists(marker));
    }

    // A name the shell cannot reference takes plain text only.
    setenv("SV-PH-DASHED", "v1.2:x/y", 1);
    EXPECT_EQ("v1.2:x/y", Utils::getOutputOfSystemCmd(nullptr, "T", "printf '%s' $@{SV-PH-DASHED}", 5000));
    // This value has spaces and a semicolon, so it is not plain text. It is replaced by nothing,
    // and the command prints "[]".
    setenv("SV-PH-DASHED", ("a; " + touch).c_str(), 1);
    EXPECT_EQ("[]", Utils::getOutputOfSystemCmd(nullptr, "T", "printf '[%s]' \"$@{SV-PH-DASHED}\"", 5000));
    EXPECT_FALSE(exists(marker));
}

// A text placeholder ("${fn}") handed over through a variable of the command's environment stays
// data in every quoting position, beside the environment placeholders.
TEST(UtilsFiles, TextPlaceholderReachesTheCommandAsData)
{
    FilesTempDir t;
    const std::string marker = t / "pwned";
    const std::string touch = "touch " + marker;
    const std::string values[] = {
        "a b'c\"d$(" + touch + ")`" + touch + "`",
        "x\n" + touch + "\n",
        "$@{HOME}${HOME}",
        "a\\\"b\\",
        "",
    };
    struct Position
    {
        const char* name;
        const char* cmd;
        const char* prefix;
        const char* suffix;
    };
    const Position positions[] = {
        {"bare", "printf '%s' ${fn}", "", ""},
        {"twice, beside a placeholder", "printf '%s|%s|%s' ${fn} \"$@{SV_TP_OTHER}\" '${fn}'", "", ""},
        {"inside double quotes", "printf '%s' \"<${fn}>\"", "<", ">"},
        {"inside back quotes", "printf '%s' \"`printf '[%s]' ${fn}`\"", "[", "]"},
    };
    setenv("SV_TP_OTHER", "o", 1);
    for (const std::string& v : values)
    {
        for (const Position& p : positions)
        {
            SCOPED_TRACE(std::string(p.name) + " with value [" + v + "]");
            std::string expected = p.prefix + v + p.suffix;
            // With two uses around another placeholder, a prefix and a suffix cannot describe the
            // output, so it is built here: value "x" gives "x|o|x".
            if (std::string(p.name).find("twice") != std::string::npos)
                expected = v + "|o|" + v;
            // Only the name SV_TP_FN enters the command text. The value travels separately, as a
            // NAME=value entry for the command's environment in the call below, so the same name
            // must be used in both.
            const std::string cmd = Utils::replaceTextPlaceHolderWithShellVariable(p.cmd, "${fn}", "SV_TP_FN");
            EXPECT_EQ(std::string::npos, cmd.find("${fn}"));
            EXPECT_EQ(expected, Utils::getOutputOfSystemCmdWithEnv(nullptr, "T", cmd.c_str(), 5000, {"SV_TP_FN=" + v}));
            EXPECT_FALSE(exists(marker));
        }
    }
    // Not a shell name: nothing is replaced.
    EXPECT_EQ("a ${fn}", Utils::replaceTextPlaceHolderWithShellVariable("a ${fn}", "${fn}", "1BAD"));
    unsetenv("SV_TP_OTHER");
}

TEST(UtilsFiles, CommandOutputArrivesWhole)
{
    CapturingLogger log;
    EXPECT_EQ("one\ntwo\n", Utils::getOutputOfSystemCmd(&log, "T", "echo one; echo two", 5000));

    // Bursts with pauses between them: empty reads in the pauses are not the end.
    EXPECT_EQ("a\nbc\nd", Utils::getOutputOfSystemCmd(&log, "T",
                                                     "echo a; sleep 0.3; printf b; sleep 0.2; echo c; sleep 0.3; printf d",
                                                     5000));

    // More than a pipe holds, in one go.
    std::string big = Utils::getOutputOfSystemCmd(&log, "T", "head -c 300000 /dev/zero | tr '\\0' 'z'", 10000);
    // This is more than the usual 64 KiB pipe buffer, so the command can finish only if its output
    // is drained while it runs.
    EXPECT_EQ(std::string(300000, 'z'), big);

    // A command that exits with an error status gives its output, here empty, and logs no error.
    EXPECT_EQ("", Utils::getOutputOfSystemCmd(&log, "T", "exit 3", 5000));
    EXPECT_TRUE(reported(log).empty());
}

TEST(UtilsFiles, CommandPastItsTimeIsKilledWithItsChildren)
{
    FilesTempDir t;
    CapturingLogger log;
    std::string pidFile = t / "pgid";
    struct Case
    {
        const char* name;
        std::string cmd;
    };
    // Each command first writes $$, the pid of its shell, which is used below as the process group
    // id, so the shell has to lead its own group. In the second case the shell exits but the
    // output stays open; in the third the output closes but the shell stays. Neither may count as
    // the end.
    const Case cases[] = {
        {"shell waits on children", "echo $$ > " + pidFile + "; echo partial; sleep 30 & sleep 30; echo late"},
        {"shell gone, grandchild holds the output", "echo $$ > " + pidFile + "; (sleep 30 &); echo early"},
        {"shell closed its output and lingers", "echo $$ > " + pidFile + "; exec >&-; sleep 30"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The shell must have written its pid before it is killed, or nothing shows what it left
        // behind: a machine too busy to start it in time gets the same command with longer limits.
        int pgid = 0;
        // Tries 600, 1200, 2400 and 4800 ms at most, and stops at the first run that left a pid.
        for (int limitMs = 600; pgid == 0 && limitMs <= 4800; limitMs *= 2)
        {
            SCOPED_TRACE("limit " + std::to_string(limitMs) + " ms");
            // Without this the pid of an earlier run could be read and a group that is long gone
            // would be checked.
            unlink(pidFile.c_str());
            log.clear();
            uint64_t started = Utils::getTickMs();
            std::string out = Utils::getOutputOfSystemCmd(&log, "T", c.cmd.c_str(), limitMs);
            uint64_t took = Utils::getTickMs() - started;
            // On a timeout the output so far is dropped, even the "partial" or "early" already
            // printed.
            EXPECT_EQ("", out);
            // Never before its time; well before the commands' own 30 s, which only a missed kill reaches.
            EXPECT_GE(took, static_cast<uint64_t>(limitMs - 10));
            EXPECT_LT(took, 25000u);
            ASSERT_EQ(1u, reported(log).size());
            EXPECT_EQ("E/T: command '" + c.cmd + "' timed out", reported(log)[0]);
            // A missing or empty file reads as empty text, for which atoi gives 0, and that sends
            // the loop into its next try.
            pgid = atoi(Utils::readTextFile(pidFile.c_str()).c_str());
        }
        ASSERT_GT(pgid, 1) << "the shell never wrote its pid";

        // SIGKILL is delivered before kill() returns; the kernel may still be finishing the exits.
        std::vector<int> alive;
        uint64_t deadline = Utils::getTickMs() + 20000;
        // Polls every 10 ms for up to 20 s and ends at once when the group is empty. The whole
        // group is checked and not just the shell, because a child can outlive it.
        while (!(alive = liveMembersOfGroup(pgid)).empty() && Utils::getTickMs() < deadline)
        {
            usleep(10000);
        }
        // The streamed part is evaluated only when the check fails, and then alive has at least
        // one element.
        EXPECT_TRUE(alive.empty()) << alive.size() << " processes left, first " << alive[0];
    }
}

// A secret placed in a command through a placeholder never reaches the log, whichever way it fails.
TEST(UtilsFiles, CommandIsLoggedAsGivenNotAsRun)
{
    CapturingLogger log;
    setenv("SV_PH_SECRET", "hunter2", 1);
    // The sleep outlasts the 300 ms limit on purpose, since the timeout is what makes the command
    // text appear in the log.
    const std::string cmd = "echo $@{SV_PH_SECRET} > /dev/null; sleep 30";
    EXPECT_EQ("", Utils::getOutputOfSystemCmd(&log, "T", cmd.c_str(), 300));
    ASSERT_EQ(1u, reported(log).size());
    EXPECT_EQ("E/T: command '" + cmd + "' timed out", reported(log)[0]);

    // The command did see the value.
    EXPECT_EQ("hunter2", Utils::getOutputOfSystemCmd(&log, "T", "printf '%s' $@{SV_PH_SECRET}", 5000));

    // Expanded beforehand by the caller, the text holds only a reference to the variable.
    log.clear();
    std::string expanded = Utils::replaceEnvPlaceHoldersForShell(cmd.c_str());
    EXPECT_EQ("", Utils::getOutputOfSystemCmd(&log, "T", expanded.c_str(), 300));
    ASSERT_EQ(1u, reported(log).size());
    // The log shows the expanded text as it was passed in, so the value stays out of it only
    // because the expansion inserts a reference.
    EXPECT_EQ(std::string::npos, reported(log)[0].find("hunter2"));
}

TEST(UtilsFiles, CommandOutputIsCappedAndSaysSo)
{
    CapturingLogger log;
    // Starts as true, so the first EXPECT_FALSE passes only if the call really writes the flag.
    bool cut = true;
    std::string small = Utils::getOutputOfSystemCmd(&log, "T", "printf abc", 5000, &cut);
    EXPECT_EQ("abc", small);
    EXPECT_FALSE(cut);

    // Output of exactly the limit is complete, so the flag must stay false. One comparison off by
    // one would show here.
    const std::string exact = "head -c " + std::to_string(Utils::MAX_COMMAND_OUTPUT_BYTES) + " /dev/zero | tr '\\0' a";
    std::string whole = Utils::getOutputOfSystemCmd(&log, "T", exact.c_str(), 30000, &cut);
    EXPECT_EQ(Utils::MAX_COMMAND_OUTPUT_BYTES, whole.size());
    EXPECT_FALSE(cut);

    // Three megabytes: the command runs to its end, only the first megabyte is kept.
    std::string big = Utils::getOutputOfSystemCmd(&log, "T", "head -c 3000000 /dev/zero | tr '\\0' b", 30000, &cut);
    EXPECT_TRUE(cut);
    EXPECT_EQ(std::string(Utils::MAX_COMMAND_OUTPUT_BYTES, 'b'), big);
    EXPECT_TRUE(reported(log).empty()) << "a cut is no error";
}

TEST(UtilsFiles, ProcessFacts)
{
    struct rlimit rl;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    // The limit may be "unlimited", which does not fit an int, so the expected value is capped at
    // 0x7FFFFFFF before the cast.
    EXPECT_EQ(static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 0x7FFFFFFF)), Utils::getMaxOpenFds());
    EXPECT_EQ(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), Utils::numberOfCpus());
    EXPECT_EQ(getuid() == 0, Utils::isRunningWithAdministrativePrivileges());
    // Holds only when the tests run outside a debugger.
    EXPECT_FALSE(Utils::isDebuggerPresent());
    EXPECT_FALSE(Utils::isRunningInXcodeDebugger());

    uint8_t src[4] = {1, 2, 3, 4};
    // dst starts as src, so the last check can tell that both calls, which return 0, left the
    // output pointer as it was.
    uint8_t* dst = src;
    EXPECT_EQ(0u, Utils::compress(src, sizeof(src), &dst));
    EXPECT_EQ(0u, Utils::decompress(src, sizeof(src), &dst));
    EXPECT_EQ(src, dst);
}

TEST(UtilsFiles, OsVersionFromOsRelease)
{
    std::ifstream f("/etc/os-release");
    std::string line, versionId;
    while (std::getline(f, line))
    {
        // rfind with position 0 can match only at the start of the line, so it works as a prefix
        // test.
        if (line.rfind("VERSION_ID=", 0) == 0)
        {
            // 11 is the length of "VERSION_ID=". The quotes are optional in this file, so they are
            // removed: "22.04" in quotes becomes 22.04.
            versionId = line.substr(11);
            versionId.erase(std::remove(versionId.begin(), versionId.end(), '"'), versionId.end());
        }
    }
    // Set to -1 so that the 0 expected after a failure must have been written by the call.
    int major = -1, minor = -1, sub = -1;
    bool ok = Utils::getOsVersion(&major, &minor, &sub);
    if (versionId.empty())
    {
        EXPECT_FALSE(ok);
        EXPECT_EQ(0, major);
        return;
    }
    ASSERT_TRUE(ok);
    int eMajor = 0, eMinor = 0, eSub = 0;
    // Parts that are absent keep their 0: "22.04" gives 22, 4 and 0, and "12" gives 12, 0 and 0.
    sscanf(versionId.c_str(), "%d.%d.%d", &eMajor, &eMinor, &eSub);
    EXPECT_EQ(eMajor, major);
    EXPECT_EQ(eMinor, minor);
    EXPECT_EQ(eSub, sub);
}
