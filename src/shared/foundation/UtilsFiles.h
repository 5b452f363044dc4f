#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

class ILogger;

// A directory being read one entry at a time.
constexpr size_t TINYDIR_PATH_MAX = 4096;
constexpr size_t TINYDIR_FILENAME_MAX = 256;

struct tinydir_file
{
    char path[TINYDIR_PATH_MAX];            // directory path, "/", name
    char name[TINYDIR_FILENAME_MAX];
    char* extension;                        // into name, behind its last '.'; at the terminator when none
    int is_dir;
    int is_reg;
    struct stat _s;
};

struct tinydir_dir
{
    char path[TINYDIR_PATH_MAX];            // as opened, one trailing separator removed
    int has_next;
    size_t n_files;
    tinydir_file* _files;                   // unused by the sequential walk
    DIR* _d;
    struct dirent* _e;
};

// 0 with the first entry current; -1 with errno EINVAL, ENAMETOOLONG or that of opendir.
int tinydir_open(tinydir_dir* dir, const char* path);
// 0, or -1 with errno EINVAL, ENOENT (no current entry), ENAMETOOLONG or that of stat.
int tinydir_readfile(const tinydir_dir* dir, tinydir_file* file);
int tinydir_next(tinydir_dir* dir);
void tinydir_close(tinydir_dir* dir);

namespace Utils
{
    typedef enum
    {
        flmNone = 0,
        flmShared = 1,
        flmExclusive = 2
    } FileLockMode_t;

    // File names: '/' and '\' both separate components.
    std::string getFullFileName(const std::string& s);
    std::string getFileBaseName(const std::string& s);
    std::string getFileExtension(const std::string& s);
    std::string getFileParentDirName(const std::string& s);

    // The whole file under an exclusive lock, up to its first zero byte; empty on any failure.
    std::string readTextFile(const char* pszFn);

    // Whole-file advisory locks, taken blocking; another open file of the same file (in this or
    // another process) waits for them.
    FILE* fileOpen(const char* path, const char* openMode, FileLockMode_t lockMode);
    bool fileLock(FILE* fp, FileLockMode_t lockMode);
    void fileUnlock(FILE* fp);
    void fileClose(FILE* fp);

    void deleteFile(const char* path);
    void deleteDir(const char* path);

    // Removes a tree without following symbolic links (a link is removed, never what it points
    // to). Returns the number of entries it tried to remove, root included. The path is resolved
    // first ("." and ".." by their text, links in its parent through the file system); a path that
    // resolves to "/" or to a single component ("/tmp"), an empty path and one whose parent does not
    // exist are refused with 0.
    int recursiveDelete(const char* root);

    // Creates every directory of the path, the last component included.
    bool makePath(const char* filePath, mode_t mode);

    std::string getTempDirectory();
    // A new empty file "<dir>/<fnpre>XXXXXX", closed; empty on failure.
    std::string makeTempFile(const char* path, const char* fnpre);

    // Creates dir (0700: it holds the system's data), expanding a leading "$NAME"; falls back to
    // the temporary directory plus the suffix when dir is empty, missing or not a directory.
    void ensureDirectoryIsAvailable(std::string& dir, const char* additionalIfNotAvailable);
    std::string getSystemAppStorageDirectory(const char* appSubdir);

    // Entries that are directories, "." and ".." included, in the system's order.
    std::vector<std::string> getDirectorySubdirectories(const std::string& path);
    // Regular files; with a filter (extensions without the dot, ended by a null entry) only those
    // whose extension equals one of them.
    std::vector<std::string> getDirectoryFiles(const std::string& path, const char** extensionFilterArray);

    // Environment.
    std::string getEnvString(const char* varName, const char* defaultValue);
    int getEnvInt(const char* varName, int defaultValue);
    bool getEnvBool(const char* varName, bool defaultValue);

    // Replaces each "$@{NAME}" by the value of the environment variable NAME (unset is empty).
    // The text is expanded once: placeholders inside values stay as they are.
    std::string replaceEnvPlaceHolders(const char* str);
    // The same for a text that is a shell command run with this process's environment: each
    // placeholder becomes a reference the shell expands itself ("${NAME}", quoted to fit where it
    // stands: bare, inside "..." or inside '...'), so no value becomes command text and none can
    // change what the command does. A name the shell cannot reference (not a shell name, or one the
    // shell sets itself) takes its value only when that is plain text, and is left empty otherwise.
    std::string replaceEnvPlaceHoldersForShell(const char* str);

    // The most of a command's output that getOutputOfSystemCmd keeps.
    constexpr size_t MAX_COMMAND_OUTPUT_BYTES = 1024 * 1024;

    // Runs cmd through the shell in a process group of its own and returns its standard output;
    // empty on failure or when it runs past maxExecTimeMs, in which case the whole group is killed.
    // cmd is given with its "$@{NAME}" placeholders, which are expanded here for the shell
    // (replaceEnvPlaceHoldersForShell); log lines name the command as given, never the values.
    // Output past MAX_COMMAND_OUTPUT_BYTES is dropped and *outputCut (when given) set.
    std::string getOutputOfSystemCmd(ILogger* logger, const char* loggerTag, const char* cmd, int maxExecTimeMs,
                                     bool* outputCut = nullptr);

    // Kills the caller's whole process group, the caller included.
    void killAllChildren();
    int getMaxOpenFds();
    int numberOfCpus();
    bool getOsVersion(int* major, int* minor, int* sub);
    bool isRunningWithAdministrativePrivileges();
    bool isDebuggerPresent();
    bool isRunningInXcodeDebugger();

    // No compression is available: both return 0 and leave *dst as it is.
    size_t compress(const uint8_t* src, size_t len, uint8_t** dst);
    size_t decompress(const uint8_t* src, size_t len, uint8_t** dst);
}
