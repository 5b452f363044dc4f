/*
 * Works on paths, files, directories, environment variables and shell commands. A command passes
 * through placeholder expansion, which follows the shell's quoting, into a shell with a process
 * group of its own; its output is read through a pipe against one stopwatch, and then the shell is
 * reaped or its group killed. Directory listing runs on the tinydir functions, which keep one
 * entry read ahead. File replacement writes a temporary file in the same directory and renames it
 * over the target once its data has been flushed to disk.
 */
#include "UtilsFiles.h"
#include "UtilsShellText.h"
#include "UtilsFilesReplace.h"

#include "ILogger.h"
#include "Log.h"
#include "PlatformProperties.h"
#include "Stopwatch.h"
#include "UtilsText.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this; mergedEnvironment walks it up to the null
// pointer that ends it.
extern char** environ;

namespace
{
    const char* TAG = "Utils";
    const char* SEPARATORS = "/\\";

    bool isSeparator(char c)
    {
        return c == '/' || c == '\\';
    }

    // Index of the '.' that starts the extension of a bare file name; npos when there is none.
    size_t extensionDot(const std::string& name)
    {
        // rfind takes the last dot, so "a.tar.gz" gives 5 and the extension "gz". A dot at index
        // 0, as in ".profile", belongs to the name.
        size_t dot = name.rfind('.');
        return (dot == 0) ? std::string::npos : dot;
    }

    // Removes name, seen from parentFd, and what is below it, depth first, because a directory has
    // to be empty before it can go. Working from descriptors keeps the walk in the tree it opened
    // even if a directory above is renamed meanwhile. Each entry tried adds one to the count and
    // the root another, so a directory with two files gives 3.
    int deleteTreeAt(int parentFd, const char* name)
    {
        int count = 0;

        // O_NOFOLLOW: a link in the tree (or a link given as root) is removed, never walked.
        int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The open fails for a plain file, a link or a directory that may not be read; control
        // then goes straight to the removal below.
        if (fd >= 0)
        {
            DIR* d = fdopendir(fd);
            // On success fdopendir takes over the descriptor and closedir closes it; after a
            // failure it is still ours to close.
            if (d == nullptr)
            {
                close(fd);
            }
            else
            {
                struct dirent* e;
                while ((e = readdir(d)) != nullptr)
                {
                    // Entering "." would recurse into the same directory without end, and ".."
                    // would climb out of the tree.
                    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                    {
                        continue;
                    }
                    struct stat st;
                    // With AT_SYMLINK_NOFOLLOW a link reports as a link, so a link to a directory
                    // takes the unlinkat branch and its target is left alone.
                    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    {
                        continue;
                    }
                    if (S_ISDIR(st.st_mode))
                    {
                        count += deleteTreeAt(dirfd(d), e->d_name);
                    }
                    else
                    {
                        unlinkat(dirfd(d), e->d_name, 0);
                        count++;
                    }
                }
                closedir(d);
            }
        }

        // ENOTDIR tells that name is a plain file or a link, which has to be unlinked without
        // AT_REMOVEDIR.
        if (unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno == ENOTDIR)
        {
            unlinkat(parentFd, name, 0);
        }
        return count + 1;
    }

    // Where a placeholder stands in a shell command, as far as quoting goes.
    typedef enum
    {
        sqBare,             // outside quotes, also inside $( ) and ` `
        sqDouble,           // inside "..."
        sqSingle            // inside '...'
    } ShellQuoting_t;

    // Follows the shell's quoting of a command text (trusted: it comes from our own configuration)
    // and tells, for each placeholder start in it, in which quoting it stands.
    class ShellQuoteTracker
    {
    public:
        ShellQuoting_t current() const { return _stack.back().q; }

        // Consumes s[i] (and what it escapes); returns the index of the next character to look at.
        size_t step(const std::string& s, size_t i)
        {
            const char c = s[i];
            // f refers into _stack, so a push or pop can invalidate it. The branches that change
            // the stack do not touch f afterwards; a new branch must keep to that.
            Frame& f = _stack.back();
            // Tested before the backslash because inside '...' a backslash is an ordinary
            // character: in 'a\' the second quote closes the text.
            if (f.q == sqSingle)
            {
                if (c == '\'')
                    _stack.pop_back();
                return i + 1;
            }
            // The escaped character is skipped with the backslash, so an escaped quote opens or
            // closes nothing. The result can lie beyond the end of s or beyond the index a caller
            // is heading for, which is why callers loop with < and not with !=.
            if (c == '\\')
                return i + 2;
            if (f.q == sqDouble)
            {
                if (c == '"')
                    _stack.pop_back();
                else if (c == '$' && i + 1 < s.size() && s[i + 1] == '(')
                {
                    // A substitution starts afresh outside quotes even within "...": in "$(echo
                    // 'x')" the single quotes count, and the closing ')' leads back to sqDouble.
                    _stack.push_back({sqBare, ')', 0});
                    return i + 2;
                }
                else if (c == '`')
                    _stack.push_back({sqBare, '`', 0});
                return i + 1;
            }
            // Outside quotes. A comment runs to the end of its line and quotes nothing.
            if (c == '#' && (i == 0 || strchr(" \t\n;&|()<>", s[i - 1]) != nullptr))
            {
                // Returns the newline itself; the next step consumes it as plain text. Without
                // this skip an apostrophe in a comment would open a quote that the shell does not
                // see.
                size_t nl = s.find('\n', i);
                return (nl == std::string::npos) ? s.size() : nl;
            }
            if (c == '\'')
                _stack.push_back({sqSingle, 0, 0});
            else if (c == '"')
                _stack.push_back({sqDouble, 0, 0});
            else if (c == '$' && i + 1 < s.size() && s[i + 1] == '(')
            {
                _stack.push_back({sqBare, ')', 0});
                return i + 2;
            }
            else if (c == '`' && f.end == '`')
                popFrame();
            else if (c == '`')
                _stack.push_back({sqBare, '`', 0});
            else if (c == '(' && f.end == ')')
                f.depth++;
            else if (c == ')' && f.end == ')')
            {
                // In $((1+2)) the second '(' raises depth to 1, the first ')' lowers it to 0 and
                // the last ')' ends the substitution.
                if (f.depth == 0)
                    popFrame();
                else
                    f.depth--;
            }
            return i + 1;
        }

    private:
        // One open level of quoting. Levels nest, with the innermost at the back of _stack.
        struct Frame
        {
            ShellQuoting_t q;
            char end;       // what closes a command substitution: ')' or '`'; 0 otherwise
            int depth;      // open parentheses inside a $( ) substitution
        };

        void popFrame()
        {
            // The bottom frame stands for the command text itself and must stay, since current()
            // and step() read the back of _stack without testing for empty.
            if (_stack.size() > 1)
                _stack.pop_back();
        }

        std::vector<Frame> _stack{{sqBare, 0, 0}};
    };

    // Accepts names for which ${name} in a command reads a variable. A leading digit is refused
    // because ${1} is a positional parameter.
    bool isShellName(const std::string& name)
    {
        if (name.empty() || !(isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
            return false;
        for (char c : name)
        {
            // The cast keeps bytes of 128 and up from reaching isalnum as negative numbers, for
            // which its behavior is undefined.
            if (!(isalnum(static_cast<unsigned char>(c)) || c == '_'))
                return false;
        }
        // The shell sets these itself, whatever its environment holds.
        static const char* const own[] = {"IFS", "PPID", "PWD", "OLDPWD", "OPTIND", "OPTARG", "LINENO",
                                          "PS1", "PS2", "PS4", "ENV"};
        for (const char* o : own)
        {
            if (name == o)
                return false;
        }
        return true;
    }

    // Characters that mean nothing to the shell in any quoting, a comment included.
    bool isInertText(const std::string& value)
    {
        // An empty value passes, so an unset variable whose name the shell cannot take expands to
        // nothing without a warning.
        for (char c : value)
        {
            if (!(isalnum(static_cast<unsigned char>(c)) || strchr("_@%+=:,./-", c) != nullptr))
                return false;
        }
        return true;
    }

    // What stands in the command for the variable NAME. The command is run with this process's
    // environment, so the shell reads the value itself: the value never becomes part of the command
    // text and cannot change what it does, whatever it holds and wherever it stands.
    std::string shellReference(const std::string& name, ShellQuoting_t q)
    {
        // The braces keep following text from joining the name: ${A}b reads A, while $Ab would
        // read Ab.
        const std::string ref = "${" + name + "}";
        switch (q)
        {
            // The surrounding double quotes are open already; another one would close them.
            case sqDouble: return ref;
            // Closes the single quotes, puts the reference in double quotes and opens single
            // quotes again: 'x$@{A}y' becomes 'x'"${A}"'y'.
            case sqSingle: return "'\"" + ref + "\"'";
            // Without quotes the shell would split the value at spaces and expand a * in it; the
            // added quotes keep it one word.
            default: return "\"" + ref + "\"";
        }
    }

    // Replaces each $@{NAME} in str. With forShell false the value itself is inserted. With true,
    // a name the shell can take becomes a reference fitted to the quoting at that spot; another
    // name gets its value if that is inert text, and nothing otherwise. Two indexes run over s:
    // pos marks what has been copied to rc, scanned what the quote tracker has consumed.
    std::string expandPlaceHolders(const char* str, bool forShell)
    {
        std::string rc;
        if (str == nullptr)
        {
            return rc;
        }
        // One pass over the original text: values are never scanned again, so values that name
        // each other cannot expand without end.
        const std::string s(str);
        static const std::string OPEN = "$@{";
        ShellQuoteTracker quoting;
        size_t pos = 0;
        size_t scanned = 0;
        for (;;)
        {
            size_t begin = s.find(OPEN, pos);
            if (begin == std::string::npos)
            {
                break;
            }
            size_t end = s.find('}', begin + OPEN.size());
            if (end == std::string::npos)
            {
                // Without a closing '}' the rest, opening mark included, is copied unchanged after
                // the loop.
                break;
            }
            // Brings the tracker up to the placeholder, so that current() tells the quoting there.
            // For echo '$@{A}' it steps from 0 to 6, the quote at 5 pushes sqSingle, and the
            // result is echo ''"${A}"''.
            while (forShell && scanned < begin)
            {
                scanned = quoting.step(s, scanned);
            }
            std::string name = s.substr(begin + OPEN.size(), end - begin - OPEN.size());
            const char* v = getenv(name.c_str());
            std::string value = (v != nullptr) ? v : "";
            rc.append(s, pos, begin - pos);
            if (!forShell)
            {
                rc += value;
            }
            else if (isShellName(name))
            {
                rc += shellReference(name, quoting.current());
            }
            else if (isInertText(value))
            {
                rc += value;
            }
            else
            {
                LOG_W(TAG, "placeholder '%s' names no shell variable and its value is not plain text; "
                           "left empty", name.c_str());
            }
            pos = end + 1;
            // Takes the tracker past the placeholder without stepping through its characters. It
            // may already be further on, after a comment that ran to the end of its line, and must
            // not go back.
            scanned = std::max(scanned, pos);
        }
        rc.append(s, pos, std::string::npos);
        return rc;
    }

    // The negative pid addresses the whole process group, so programs started by the shell die
    // with it unless they moved to another group. The wait then collects the shell, which would
    // otherwise stay as a zombie.
    void killGroupAndReap(pid_t pid)
    {
        kill(-pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        {
        }
    }

    // Reaps the shell, waiting no later than deadlineMs on the stopwatch; false when it still runs.
    bool reapBefore(pid_t pid, const Utils::Stopwatch& sw, double deadlineMs, const std::atomic<bool>* cancel)
    {
        for (;;)
        {
            pid_t r = waitpid(pid, nullptr, WNOHANG);
            // waitpid returns 0 while the shell runs. An error other than EINTR, such as ECHILD,
            // means there is no child left to wait for. As this test precedes the deadline, a
            // shell that has finished is accepted even when its time is up.
            if (r == pid || (r < 0 && errno != EINTR))
            {
                return true;
            }
            if (sw.getMsSinceStart() >= deadlineMs || (cancel != nullptr && cancel->load()))
            {
                return false;
            }
            // poll without descriptors is a plain sleep, here 2 ms between looks.
            poll(nullptr, 0, 2);
        }
    }
}

// Opens path and reads its first entry ahead, so callers loop while has_next is set, calling
// tinydir_readfile and then tinydir_next. A null, empty or overlong path fails before dir is
// written; a failed opendir leaves dir zeroed. A successful open needs a tinydir_close.
int tinydir_open(tinydir_dir* dir, const char* path)
{
    if (dir == nullptr || path == nullptr || path[0] == 0)
    {
        errno = EINVAL;
        return -1;
    }
    size_t len = strlen(path);
    if (len >= TINYDIR_PATH_MAX)
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    memset(dir, 0, sizeof(*dir));
    memcpy(dir->path, path, len + 1);
    // One trailing separator is dropped because tinydir_readfile adds its own '/'. For "/" the
    // stored path becomes empty and the entry "etc" gives "/etc"; opendir below still gets the
    // path as passed.
    if (len > 0 && isSeparator(dir->path[len - 1]))
    {
        dir->path[len - 1] = 0;
    }
    dir->_d = opendir(path);
    if (dir->_d == nullptr)
    {
        int err = errno;
        tinydir_close(dir);
        errno = err;
        return -1;
    }
    dir->_e = readdir(dir->_d);
    dir->has_next = (dir->_e != nullptr) ? 1 : 0;
    return 0;
}

int tinydir_readfile(const tinydir_dir* dir, tinydir_file* file)
{
    if (dir == nullptr || file == nullptr)
    {
        errno = EINVAL;
        return -1;
    }
    if (dir->_e == nullptr)
    {
        errno = ENOENT;
        return -1;
    }
    size_t dirLen = strlen(dir->path);
    size_t nameLen = strlen(dir->_e->d_name);
    // The joined path takes dirLen + 1 + nameLen characters and a terminator: "abc" and "hello"
    // make 9 characters, so TINYDIR_PATH_MAX must be at least 10.
    if (nameLen >= TINYDIR_FILENAME_MAX || dirLen + nameLen + 1 >= TINYDIR_PATH_MAX)
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The names are copied because the next readdir may overwrite the entry they come from.
    memcpy(file->path, dir->path, dirLen);
    file->path[dirLen] = '/';
    memcpy(file->path + dirLen + 1, dir->_e->d_name, nameLen + 1);
    memcpy(file->name, dir->_e->d_name, nameLen + 1);
    // stat follows links, so a link to a directory sets is_dir. A dangling link fails here, with
    // path and name filled but extension and the flags not yet set.
    if (stat(file->path, &file->_s) != 0)
    {
        return -1;
    }
    char* dot = strrchr(file->name, '.');
    // extension points into file->name, so a copied struct still points into the original. A
    // leading dot counts here, unlike in extensionDot: ".profile" has the extension "profile".
    // Without a dot it points at the terminator, an empty string.
    file->extension = (dot != nullptr) ? dot + 1 : file->name + nameLen;
    file->is_dir = S_ISDIR(file->_s.st_mode) ? 1 : 0;
    file->is_reg = S_ISREG(file->_s.st_mode) ? 1 : 0;
    return 0;
}

int tinydir_next(tinydir_dir* dir)
{
    if (dir == nullptr)
    {
        errno = EINVAL;
        return -1;
    }
    if (!dir->has_next || dir->_d == nullptr)
    {
        errno = ENOENT;
        return -1;
    }
    // The end of the directory and a read error both clear has_next and return 0; calling again
    // after that gives -1 with ENOENT.
    dir->_e = readdir(dir->_d);
    dir->has_next = (dir->_e != nullptr) ? 1 : 0;
    return 0;
}

void tinydir_close(tinydir_dir* dir)
{
    if (dir == nullptr)
    {
        return;
    }
    if (dir->_d != nullptr)
    {
        closedir(dir->_d);
    }
    // Zeroing clears _d, so a second close does nothing and tinydir_next fails instead of reading
    // a closed directory.
    memset(dir, 0, sizeof(*dir));
}

namespace Utils
{
    std::string getFullFileName(const std::string& s)
    {
        // Both kinds of slash separate. A path that ends in one has an empty file name: "/a/b/"
        // gives "".
        size_t sep = s.find_last_of(SEPARATORS);
        return (sep == std::string::npos) ? s : s.substr(sep + 1);
    }

    std::string getFileBaseName(const std::string& s)
    {
        std::string name = getFullFileName(s);
        size_t dot = extensionDot(name);
        return (dot == std::string::npos) ? name : name.substr(0, dot);
    }

    std::string getFileExtension(const std::string& s)
    {
        std::string name = getFullFileName(s);
        size_t dot = extensionDot(name);
        return (dot == std::string::npos) ? std::string() : name.substr(dot + 1);
    }

    std::string getFileParentDirName(const std::string& s)
    {
        if (s.find_first_of(SEPARATORS) == std::string::npos)
        {
            return std::string();
        }
        std::vector<std::string> parts = tokenize(s, SEPARATORS, false);
        // For "a/b/c.txt" the last piece is the file and the one before it, "b", is the answer.
        // With fewer than two pieces there is no named parent.
        return (parts.size() < 2) ? std::string() : parts[parts.size() - 2];
    }

    // Reads a regular file whole under an exclusive lock, waiting while another holder has it. The
    // empty string stands alike for an empty file, one that cannot be opened and a failed or short
    // read.
    std::string readTextFile(const char* pszFn)
    {
        std::string rc;
        FILE* fp = fileOpen(pszFn, "rb", flmExclusive);
        if (fp == nullptr)
        {
            return rc;
        }
        // A directory opens too and reports an end offset near 2^63: only regular files are read.
        struct stat st;
        long size = -1;
        if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) && fseek(fp, 0, SEEK_END) == 0)
        {
            size = ftell(fp);
        }
        try
        {
            if (size > 0 && fseek(fp, 0, SEEK_SET) == 0)
            {
                std::string buf(static_cast<size_t>(size), '\0');
                if (fread(&buf[0], 1, buf.size(), fp) == buf.size())
                {
                    // Assigning through c_str() ends the text at the first zero byte in the file.
                    rc.assign(buf.c_str());
                }
            }
        }
        catch (...)
        {
            // Catching here, for instance when the buffer cannot be allocated, makes sure that
            // fileClose below still runs.
            rc.clear();
        }
        fileClose(fp);
        return rc;
    }

    FILE* fileOpen(const char* path, const char* openMode, FileLockMode_t lockMode)
    {
        if (path == nullptr || openMode == nullptr)
        {
            return nullptr;
        }
        FILE* fp = fopen(path, openMode);
        // The caller gets a stream with the lock it asked for or null; a stream that cannot be
        // locked is closed again.
        if (fp != nullptr && !fileLock(fp, lockMode))
        {
            fclose(fp);
            fp = nullptr;
        }
        return fp;
    }

    bool fileLock(FILE* fp, FileLockMode_t lockMode)
    {
        if (fp == nullptr)
        {
            return false;
        }
        if (lockMode == flmNone)
        {
            return true;
        }
        // Without LOCK_NB flock blocks until conflicting locks are gone, and a signal that
        // interrupts the wait leads to another try. The lock is advisory: it holds off just those
        // who call flock too.
        int op = (lockMode == flmShared) ? LOCK_SH : LOCK_EX;
        int rc;
        while ((rc = flock(fileno(fp), op)) != 0 && errno == EINTR)
        {
        }
        return rc == 0;
    }

    void fileUnlock(FILE* fp)
    {
        if (fp != nullptr)
        {
            flock(fileno(fp), LOCK_UN);
        }
    }

    void fileClose(FILE* fp)
    {
        if (fp != nullptr)
        {
            fileUnlock(fp);
            fclose(fp);
        }
    }

    void deleteFile(const char* path)
    {
        if (path != nullptr)
        {
            unlink(path);
        }
    }

    void deleteDir(const char* path)
    {
        if (path != nullptr)
        {
            rmdir(path);
        }
    }

    // Reduces root to a list of components, resolves the parent through the file system and has
    // deleteTreeAt remove the last component from there. A result of 0 means that nothing was
    // tried: root was empty or too near the top, or its parent could not be resolved or opened.
    int recursiveDelete(const char* root)
    {
        if (root == nullptr || root[0] == 0)
        {
            return 0;
        }

        // Decide on the path the text names, not on its spelling: "/tmp/x/..", "/." and "//var/.."
        // all name directories that no caller means to empty.
        std::string absolute(root);
        if (absolute[0] != '/')
        {
            char cwd[PATH_MAX];
            if (getcwd(cwd, sizeof(cwd)) == nullptr)
            {
                return 0;
            }
            absolute = std::string(cwd) + "/" + absolute;
        }
        std::vector<std::string> parts;
        for (const std::string& p : tokenize(absolute, "/", false))
        {
            if (p.empty() || p == ".")
            {
                continue;
            }
            if (p == "..")
            {
                // A ".." at the top stays at the top, so "/../x" leaves just x.
                if (!parts.empty())
                {
                    parts.pop_back();
                }
                continue;
            }
            parts.push_back(p);
        }
        // Refuses the root and its direct children: "/tmp/x/.." leaves the single part tmp and
        // returns 0, while "/tmp/x" leaves two parts and goes on.
        if (parts.size() < 2)
        {
            return 0;
        }

        // The parent through the real file system (a link in it may lead anywhere); the last
        // component is never followed, so a link given as root is removed, not what it names.
        const std::string last = parts.back();
        parts.pop_back();
        std::string parent;
        for (const std::string& p : parts)
        {
            parent += "/" + p;
        }
        char realParent[PATH_MAX];
        if (realpath(parent.c_str(), realParent) == nullptr)
        {
            return 0;
        }
        // A link among the parents can lead to "/", which would turn last into a top-level
        // directory; that is refused like the case above.
        if (tokenize(realParent, "/", false).empty())
        {
            return 0;
        }

        int parentFd = open(realParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parentFd < 0)
        {
            return 0;
        }
        int count = deleteTreeAt(parentFd, last.c_str());
        close(parentFd);
        return count;
    }

    bool makePath(const char* filePath, mode_t mode)
    {
        if (filePath == nullptr || filePath[0] == 0)
        {
            return false;
        }
        std::string path = replaceString(filePath, "\\", "/");
        // Starts at 1 so that a leading '/' does not give an empty prefix. For "/a/b" the loop
        // makes "/a" at i = 2, and the call after it makes "/a/b".
        for (size_t i = 1; i < path.size(); i++)
        {
            if (path[i] != '/')
            {
                continue;
            }
            std::string prefix = path.substr(0, i);
            // EEXIST is the normal case for the upper levels, and accepting it also covers another
            // process creating the same directory meanwhile.
            if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
            {
                return false;
            }
        }
        if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        {
            return false;
        }
        struct stat st;
        // mkdir reports EEXIST for a plain file too, so the result depends on whether a directory
        // really stands there.
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    std::string getTempDirectory()
    {
        static const char* const vars[] = {"TMP", "TEMP", "TMPDIR", "USERPROFILE"};
        for (const char* var : vars)
        {
            const char* v = getenv(var);
            if (v == nullptr || v[0] == 0)
            {
                continue;
            }
            std::string dir(v);
            // Callers add "/" or text of their own behind the result, so "/var/tmp/" is returned
            // as "/var/tmp".
            rtrim(dir, SEPARATORS);
            // A value made only of separators would name the root, which is no temporary directory.
            if (!dir.empty())
            {
                return dir;
            }
        }
        return "/tmp";
    }

    std::string makeTempFile(const char* path, const char* fnpre)
    {
        std::string dir = (path != nullptr && path[0] != 0) ? std::string(path) : getTempDirectory();
        if (dir.empty())
        {
            dir = "/tmp";
        }
        std::string tmpl = dir + "/" + ((fnpre != nullptr) ? fnpre : "") + "XXXXXX";
        if (tmpl.size() >= 4096)
        {
            return std::string();
        }
        // mkstemp replaces the six X in tmpl with a unique ending and creates the file, which
        // reserves the name. The file stays behind, closed and empty; deleting it falls to the
        // caller.
        int fd = mkstemp(&tmpl[0]);
        if (fd < 0)
        {
            return std::string();
        }
        close(fd);
        return tmpl;
    }

    // dir is input and result at once: it ends as the directory asked for or as a fallback under
    // the temporary directory. An empty dir goes straight to the fallback.
    void ensureDirectoryIsAvailable(std::string& dir, const char* additionalIfNotAvailable)
    {
        // The directories hold the system's data (recordings, databases, captures): owner only.
        const mode_t mode = 0700;
        const std::string additional = (additionalIfNotAvailable != nullptr) ? additionalIfNotAvailable : "";

        if (!dir.empty())
        {
            if (dir[0] == '$')
            {
                const char* v = getenv(dir.c_str() + 1);
                if (v != nullptr)
                {
                    // additional is joined without a separator and must bring its own: "$DATA"
                    // with DATA=/srv and additional "/rec" gives "/srv/rec". A plain path in dir
                    // gets no addition.
                    dir = std::string(v) + additional;
                    makePath(dir.c_str(), mode);
                }
            }
            makePath(dir.c_str(), mode);

            struct stat st;
            if (stat(dir.c_str(), &st) != 0)
            {
                LOG_E(TAG, "directory '%s' does not exist", dir.c_str());
                // An empty dir leads into the fallback below.
                dir.clear();
            }
            else if (!S_ISDIR(st.st_mode))
            {
                LOG_F(TAG, "directory '%s' is not a directory", dir.c_str());
                dir.clear();
            }
        }

        if (dir.empty())
        {
            dir = getTempDirectory() + additional;
            makePath(dir.c_str(), mode);
        }
    }

    std::string getSystemAppStorageDirectory(const char* appSubdir)
    {
        std::string rc = "/etc";
        if (appSubdir != nullptr)
        {
            rc += "/";
            rc += appSubdir;
        }
        return rc;
    }

    std::vector<std::string> getDirectorySubdirectories(const std::string& path)
    {
        std::vector<std::string> rc;
        tinydir_dir dir;
        if (tinydir_open(&dir, path.c_str()) != 0)
        {
            return rc;
        }
        while (dir.has_next)
        {
            tinydir_file file;
            // An entry that cannot be examined is left out, but tinydir_next still has to run for
            // it, or the loop would stay on that entry.
            if (tinydir_readfile(&dir, &file) == 0 && file.is_dir)
            {
                rc.push_back(file.name);
            }
            tinydir_next(&dir);
        }
        tinydir_close(&dir);
        return rc;
    }

    std::vector<std::string> getDirectoryFiles(const std::string& path, const char** extensionFilterArray)
    {
        std::vector<std::string> rc;
        tinydir_dir dir;
        if (tinydir_open(&dir, path.c_str()) != 0)
        {
            return rc;
        }
        while (dir.has_next)
        {
            tinydir_file file;
            if (tinydir_readfile(&dir, &file) == 0 && file.is_reg)
            {
                // A null array accepts each regular file; any other array must end with a null
                // pointer. Extensions are compared whole, without the dot and with regard to case:
                // "txt" takes "a.txt" but not "a.TXT", and "" takes files without an extension.
                bool wanted = (extensionFilterArray == nullptr);
                for (const char** ext = extensionFilterArray; !wanted && ext != nullptr && *ext != nullptr; ext++)
                {
                    wanted = (strcmp(*ext, file.extension) == 0);
                }
                if (wanted)
                {
                    rc.push_back(file.name);
                }
            }
            tinydir_next(&dir);
        }
        tinydir_close(&dir);
        return rc;
    }

    std::string getEnvString(const char* varName, const char* defaultValue)
    {
        const char* v = (varName != nullptr) ? getenv(varName) : nullptr;
        // A variable that is set but empty gives the empty string, not the default.
        if (v != nullptr)
        {
            return v;
        }
        return (defaultValue != nullptr) ? defaultValue : "";
    }

    int getEnvInt(const char* varName, int defaultValue)
    {
        const char* v = (varName != nullptr) ? getenv(varName) : nullptr;
        if (v == nullptr)
        {
            return defaultValue;
        }
        // Text without a leading number gives 0 and not the default, and "12ab" gives 12. For
        // numbers too large for long strtol returns its extreme values, so the limits below cover
        // them as well.
        long n = strtol(v, nullptr, 10);
        if (n > INT_MAX)
        {
            return INT_MAX;
        }
        if (n < INT_MIN)
        {
            return INT_MIN;
        }
        return static_cast<int>(n);
    }

    bool getEnvBool(const char* varName, bool defaultValue)
    {
        const char* v = (varName != nullptr) ? getenv(varName) : nullptr;
        if (v == nullptr)
        {
            return defaultValue;
        }
        // Looks at the first character alone: "yes", "True" and "1" are true, "on" and "0" are
        // false. The test against 0 is needed because strchr also finds the terminator, which
        // would make an empty value true.
        return v[0] != 0 && strchr("1TtYy", v[0]) != nullptr;
    }

    std::string replaceEnvPlaceHolders(const char* str)
    {
        return expandPlaceHolders(str, false);
    }

    std::string replaceEnvPlaceHoldersForShell(const char* str)
    {
        return expandPlaceHolders(str, true);
    }

    // Walks the text like expandPlaceHolders, for a placeholder chosen by the caller. With
    // placeholder {f} and variable F, both play {f} and play "{f}" become play "${F}". F has to be
    // in the environment the command runs with, for instance through extraEnv.
    std::string replaceTextPlaceHolderWithShellVariable(const char* str, const char* placeHolder, const char* varName)
    {
        std::string rc;
        if (str == nullptr)
        {
            return rc;
        }
        const std::string s(str);
        const std::string ph = (placeHolder != nullptr) ? placeHolder : "";
        // An empty placeholder would match at each position without moving pos, and the loop would
        // not end; the text is returned unchanged instead.
        if (ph.empty() || varName == nullptr || !isShellName(varName))
        {
            return s;
        }
        ShellQuoteTracker quoting;
        size_t pos = 0;
        size_t scanned = 0;
        for (;;)
        {
            size_t begin = s.find(ph, pos);
            if (begin == std::string::npos)
            {
                break;
            }
            while (scanned < begin)
            {
                scanned = quoting.step(s, scanned);
            }
            rc.append(s, pos, begin - pos);
            rc += shellReference(varName, quoting.current());
            pos = begin + ph.size();
            scanned = std::max(scanned, pos);
        }
        rc.append(s, pos, std::string::npos);
        return rc;
    }

    // The one runner behind the command functions; cancel may be null.
    std::string runSystemCmd(ILogger* logger, const char* loggerTag, const char* cmd, int maxExecTimeMs,
                             const std::vector<std::string>& extraEnv, bool* outputCut,
                             const std::atomic<bool>* cancel);

    std::string getOutputOfSystemCmd(ILogger* logger, const char* loggerTag, const char* cmd, int maxExecTimeMs,
                                     bool* outputCut)
    {
        return getOutputOfSystemCmdWithEnv(logger, loggerTag, cmd, maxExecTimeMs, std::vector<std::string>(),
                                           outputCut);
    }

    std::string getOutputOfSystemCmdWithEnv(ILogger* logger, const char* loggerTag, const char* cmd,
                                            int maxExecTimeMs, const std::vector<std::string>& extraEnv,
                                            bool* outputCut)
    {
        return runSystemCmd(logger, loggerTag, cmd, maxExecTimeMs, extraEnv, outputCut, nullptr);
    }

    std::string getOutputOfSystemCmdUnlessCancelled(ILogger* logger, const char* loggerTag, const char* cmd,
                                                    int maxExecTimeMs, const std::atomic<bool>* cancel)
    {
        return runSystemCmd(logger, loggerTag, cmd, maxExecTimeMs, std::vector<std::string>(), nullptr, cancel);
    }

    namespace
    {
        // The process environment with the extra "NAME=value" entries in place of variables of the
        // same names; the pointers stay valid while extraEnv and the environment do.
        std::vector<char*> mergedEnvironment(const std::vector<std::string>& extraEnv)
        {
            std::vector<char*> envp;
            for (char** e = environ; e != nullptr && *e != nullptr; e++)
            {
                bool replaced = false;
                for (const std::string& x : extraEnv)
                {
                    const size_t eq = x.find('=');
                    // eq + 1 takes the '=' into the comparison, so an extra "PATH=/bin" replaces
                    // PATH but leaves PATH_X alone.
                    replaced = replaced || (eq != std::string::npos && strncmp(*e, x.c_str(), eq + 1) == 0);
                }
                if (!replaced)
                {
                    envp.push_back(*e);
                }
            }
            for (const std::string& x : extraEnv)
            {
                // The cast serves the signature of posix_spawn, which does not change the strings.
                envp.push_back(const_cast<char*>(x.c_str()));
            }
            envp.push_back(nullptr);
            return envp;
        }

        // Starts "sh -c cmd" with its output into a pipe; the read end (non-blocking) in readFd.
        // Returns the pid, or -1 with the failing call's error code in error.
        pid_t spawnShell(const char* cmd, const std::vector<std::string>& extraEnv, int& readFd, int& error)
        {
            int fds[2];
            // O_CLOEXEC keeps other programs started meanwhile from inheriting the write end,
            // which would hold the pipe open after the command is done. The duplicate made for the
            // child's standard output does not carry the flag.
            if (pipe2(fds, O_CLOEXEC) != 0)
            {
                error = errno;
                return -1;
            }

            // The command gets a process group of its own, so that a time-out can end it together
            // with everything it started.
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // Standard output alone goes to the pipe; error output goes wherever this process's
            // own goes.
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
            posix_spawnattr_t attr;
            posix_spawnattr_init(&attr);
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
            // Group 0 gives the child a group whose id is its own pid, which killGroupAndReap
            // relies on.
            posix_spawnattr_setpgroup(&attr, 0);
            sigset_t none, all;
            sigemptyset(&none);
            sigfillset(&all);
            sigdelset(&all, SIGKILL);
            sigdelset(&all, SIGSTOP);
            // A started program inherits blocked and ignored signals, so the command gets an empty
            // mask and default handling. SIGKILL and SIGSTOP are out of the set because their
            // handling cannot be changed.
            posix_spawnattr_setsigmask(&attr, &none);
            posix_spawnattr_setsigdefault(&attr, &all);

            char arg0[] = "sh";
            char arg1[] = "-c";
            // Shell names become references here and the shell looks them up in envp, so for them
            // a value in extraEnv wins over this process's own.
            std::string cmdCopy = replaceEnvPlaceHoldersForShell(cmd);
            char* argv[] = {arg0, arg1, &cmdCopy[0], nullptr};
            pid_t pid = -1;
            std::vector<char*> envp = mergedEnvironment(extraEnv);
            int spawnRc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp.data());
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attr);
            // The parent has to drop its write end, or read would not report the end of the output
            // after the command exits.
            close(fds[1]);
            // posix_spawn returns its error code instead of setting errno.
            if (spawnRc != 0)
            {
                error = spawnRc;
                close(fds[0]);
                return -1;
            }

            // readFd is set on success alone, and closing it passes to the caller.
            readFd = fds[0];
            fcntl(readFd, F_SETFL, fcntl(readFd, F_GETFL) | O_NONBLOCK);
            return pid;
        }

        // Reads the command's output until it closes the pipe; false when it ran out of time, was
        // cancelled or the pipe failed (logged through logger, which may be null).
        bool readCommandOutput(ILogger* logger, const char* loggerTag, const char* cmd, int rfd,
                               const Utils::Stopwatch& sw, double limitMs, const std::atomic<bool>* cancel,
                               std::string& output, bool& cut)
        {
            char buf[8192];
            for (;;)
            {
                // The time left is computed afresh in each round, so interrupted or idle polls do
                // not stretch the limit. With a limit of 0 the first round already ends the
                // reading.
                double remainingMs = limitMs - sw.getMsSinceStart();
                if (remainingMs <= 0)
                {
                    if (logger) logger->e(loggerTag, "command '%s' timed out", cmd);
                    return false;
                }
                if (cancel != nullptr && cancel->load())
                {
                    if (logger) logger->w(loggerTag, "command '%s' ended before its time", cmd);
                    return false;
                }
                struct pollfd pfd = {rfd, POLLIN, 0};
                // With a cancel flag the wait is at most about 100 ms, so that the flag is noticed
                // soon; without one a second is enough.
                const int slice = (cancel != nullptr) ? 100 : 1000;
                // Adding 1 rounds up: 0.4 ms left becomes a wait of 1 ms instead of 0, which would
                // spin, and 250.7 becomes 251.
                int waitMs = (remainingMs < slice) ? static_cast<int>(remainingMs) + 1 : slice;
                int pr = poll(&pfd, 1, waitMs);
                if (pr < 0)
                {
                    if (errno == EINTR)
                    {
                        continue;
                    }
                    if (logger) logger->e(loggerTag, "select() failed on pipe for command '%s'", cmd);
                    return false;
                }
                if (pr == 0)
                {
                    continue;
                }
                // POLLHUP passes as well: once the last writer has closed and the pipe is empty,
                // read returns 0, which ends the output.
                if ((pfd.revents & (POLLIN | POLLHUP)) == 0)
                {
                    if ((pfd.revents & (POLLERR | POLLNVAL)) != 0)
                    {
                        if (logger) logger->e(loggerTag, "pipe exception for command '%s'", cmd);
                        return false;
                    }
                    continue;
                }
                // Drain what is there; an empty non-blocking read only means "not yet", the output
                // ends when the last writer closes the pipe.
                for (;;)
                {
                    ssize_t n = read(rfd, buf, sizeof(buf));
                    if (n > 0)
                    {
                        // Past the cap the command still runs to its end; the rest is read and dropped.
                        size_t room = MAX_COMMAND_OUTPUT_BYTES - output.size();
                        if (static_cast<size_t>(n) > room && !cut)
                        {
                            cut = true;
                            if (logger) logger->w(loggerTag, "output of command '%s' cut at %zu bytes", cmd,
                                                  MAX_COMMAND_OUTPUT_BYTES);
                        }
                        // output does not grow past the cap, so room cannot wrap below zero. With
                        // 100 bytes of room and 8192 read, the first 100 are kept; at the cap room
                        // is 0 and nothing is added.
                        output.append(buf, std::min(static_cast<size_t>(n), room));
                        continue;
                    }
                    if (n == 0)
                    {
                        return true;
                    }
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    {
                        if (logger) logger->e(loggerTag, "pipe exception for command '%s'", cmd);
                        return false;
                    }
                    // Back to the outer loop, which checks the time and the cancel flag before it
                    // waits again.
                    break;
                }
            }
        }
    }

    // Starts the shell, reads until the pipe closes and waits for the shell to end, with one
    // stopwatch limiting the whole. The empty string is returned for a null cmd, a failed start, a
    // time-out or a cancel, but also for a command that prints nothing; the exit status is not
    // passed on.
    std::string runSystemCmd(ILogger* logger, const char* loggerTag, const char* cmd, int maxExecTimeMs,
                             const std::vector<std::string>& extraEnv, bool* outputCut,
                             const std::atomic<bool>* cancel)
    {
        Stopwatch sw;
        sw.start();
        // Reset before the first return, so that the caller's flag is defined on the failing paths
        // too.
        if (outputCut != nullptr)
        {
            *outputCut = false;
        }
        if (cmd == nullptr)
        {
            return std::string();
        }
        // Only the text as given is ever logged: the values of its placeholders may be secrets.
        const double limitMs = (maxExecTimeMs > 0) ? maxExecTimeMs : 0;

        int rfd = -1;
        int error = 0;
        pid_t pid = spawnShell(cmd, extraEnv, rfd, error);
        if (pid < 0)
        {
            if (logger) logger->e(loggerTag, "popen() failed with error %d for '%s'", error, cmd);
            return std::string();
        }

        std::string output;
        bool cut = false;
        bool ok = false;
        try
        {
            ok = readCommandOutput(logger, loggerTag, cmd, rfd, sw, limitMs, cancel, output, cut);
        }
        catch (...)
        {
            // An exception, such as a failed allocation while output grows, becomes an ordinary
            // failure, so the pipe is still closed and the shell killed and reaped.
            ok = false;
        }
        close(rfd);

        if (!ok)
        {
            killGroupAndReap(pid);
            return std::string();
        }

        // The shell may have closed its output and still run; it has the rest of the time.
        if (!reapBefore(pid, sw, limitMs, cancel))
        {
            if (logger) logger->e(loggerTag, "command '%s' timed out", cmd);
            killGroupAndReap(pid);
            return std::string();
        }
        if (outputCut != nullptr)
        {
            *outputCut = cut;
        }
        return output;
    }

    void killAllChildren()
    {
        kill(0, SIGKILL);
    }

    namespace
    {
        // The mode fopen would give a new file: 0666 less the umask, read without changing it.
        mode_t modeForNewFile()
        {
            // Stands in when the status file cannot be opened or has no Umask line.
            mode_t mask = 022;
            FILE* f = fopen("/proc/self/status", "r");
            if (f != nullptr)
            {
                char line[256];
                while (fgets(line, sizeof(line), f) != nullptr)
                {
                    unsigned int m = 0;
                    if (sscanf(line, "Umask: %o", &m) == 1)
                    {
                        mask = static_cast<mode_t>(m);
                        break;
                    }
                }
                fclose(f);
            }
            // A mask of 022 gives 0644, and 077 gives 0600.
            return 0666 & ~mask;
        }
    }

    // Writes the new contents to a temporary file and renames it over path, so whoever opens path
    // finds the old file or the complete new one. writer returns true on success and must leave
    // the stream open, since it is flushed and closed here. On failure path keeps its old
    // contents, and errMsg, if given, receives the reason.
    bool replaceFileAtomically(const std::string& path, const std::function<bool(FILE*)>& writer, std::string* errMsg)
    {
        auto failWith = [errMsg](const std::string& why) {
            if (errMsg != nullptr)
            {
                *errMsg = why;
            }
            return false;
        };
        if (path.empty())
        {
            return failWith("no file name");
        }
        const size_t slash = path.rfind('/');
        // The temporary file shares the target's directory because rename cannot cross file
        // systems. For "/etc/app.conf" dir is "/etc/", base is "app.conf" and the template below
        // becomes "/etc/.app.conf.XXXXXX".
        const std::string dir = (slash == std::string::npos) ? std::string(".") : path.substr(0, slash + 1);
        const std::string base = (slash == std::string::npos) ? path : path.substr(slash + 1);
        if (base.empty())
        {
            return failWith("'" + path + "' names a directory");
        }
        // A leading dot keeps the half-written file out of the way of tools that list the directory.
        std::string tmpl = dir + (dir.back() == '/' ? "" : "/") + "." + base + ".XXXXXX";
        int fd = mkostemp(&tmpl[0], O_CLOEXEC);
        if (fd < 0)
        {
            return failWith("cannot create a temporary file beside '" + path + "': " + strerror(errno));
        }
        struct stat st;
        // mkostemp creates the file for its owner alone, so the mode is set explicitly: that of
        // the existing file, or else what a new file would get.
        const mode_t mode = (stat(path.c_str(), &st) == 0) ? (st.st_mode & 07777) : modeForNewFile();
        FILE* fp = fdopen(fd, "w");
        if (fp == nullptr)
        {
            // Saved first because close and unlink may change errno. The descriptor is closed
            // directly, as no stream has taken it over.
            int err = errno;
            close(fd);
            unlink(tmpl.c_str());
            return failWith(std::string("fdopen failed: ") + strerror(err));
        }
        std::string why;
        if (flock(fd, LOCK_EX) != 0)
        {
            why = std::string("cannot lock the temporary file: ") + strerror(errno);
        }
        else if (fchmod(fd, mode) != 0)
        {
            why = std::string("cannot set the file's mode: ") + strerror(errno);
        }
        else
        {
            bool written = false;
            try
            {
                written = writer(fp);
            }
            catch (...)
            {
                written = false;
            }
            if (!written)
            {
                why = (ferror(fp) != 0) ? std::string("write failed: ") + strerror(errno)
                                        : std::string("the contents could not be written");
            }
            else if (ferror(fp) != 0 || fflush(fp) != 0)
            {
                why = std::string("write failed: ") + strerror(errno);
            }
            else if (fsync(fd) != 0)
            {
                // fflush has moved the stream's buffer to the kernel, and fsync moves the data on
                // to disk. Both come before the rename, so that path does not come to name a file
                // whose contents are not yet stored.
                why = std::string("flush to disk failed: ") + strerror(errno);
            }
        }
        // The close drops the lock; a close that fails may have lost buffered data.
        if (fclose(fp) != 0 && why.empty())
        {
            // fclose runs in either case, but a reason noted earlier is kept, as the first error
            // explains the failure best.
            why = std::string("close failed: ") + strerror(errno);
        }
        if (why.empty() && rename(tmpl.c_str(), path.c_str()) != 0)
        {
            why = std::string("cannot rename the temporary file over '") + path + "': " + strerror(errno);
        }
        if (!why.empty())
        {
            // Removes the temporary file after any failure noted above, a failed rename included.
            unlink(tmpl.c_str());
            return failWith(why);
        }
        return true;
    }

    int getMaxOpenFds()
    {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        {
            return 1;
        }
        // Reports the soft limit; an unlimited or larger value is capped because the result is an
        // int.
        if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > static_cast<rlim_t>(INT_MAX))
        {
            return INT_MAX;
        }
        return static_cast<int>(rl.rlim_cur);
    }

    int numberOfCpus()
    {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        return (n > 0) ? static_cast<int>(n) : -1;
    }

    bool getOsVersion(int* major, int* minor, int* sub)
    {
        int dummy[3];
        // Null output pointers are led to dummy, so the code below can write to all three without
        // testing them.
        int* out[3] = {major ? major : &dummy[0], minor ? minor : &dummy[1], sub ? sub : &dummy[2]};
        for (int* p : out)
        {
            *p = 0;
        }
        char value[PLATFORM_SYSTEM_PROPERTY_VALUE_MAX];
        if (PlatformGetSystemProperty("ro.build.version.release", value, sizeof(value)) <= 0)
        {
            return false;
        }
        // Parts that the text lacks keep the 0 set above: "12" gives 12, 0 and 0.
        sscanf(value, "%d.%d.%d", out[0], out[1], out[2]);
        return true;
    }

    bool isRunningWithAdministrativePrivileges()
    {
        return getuid() == 0;
    }

    bool isDebuggerPresent()
    {
        return false;
    }

    bool isRunningInXcodeDebugger()
    {
        return false;
    }

    size_t compress(const uint8_t*, size_t, uint8_t**)
    {
        return 0;
    }

    size_t decompress(const uint8_t*, size_t, uint8_t**)
    {
        return 0;
    }
}
