#pragma once

#include "SonvekSemaphore.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// Watches one source of configuration text on a thread of its own ("contentWatcher") and calls its
// owner back when the source has, or may have, new content. The source is a file, watched through its
// status, or a command whose output is handed over after every run. A file that cannot be looked at
// is an error once, and again only after it could be looked at in between.
class ContentWatcher
{
public:
    typedef enum
    {
        ntFileChangedFirstTime = 0,
        ntFileChanged = 1
    } NotificationType_t;

    // Runs on the watcher thread; data and size are valid only during the call (null and 0 in file
    // mode: the owner reads the file itself). It must not call cancel().
    typedef std::function<void(ContentWatcher* watcher, NotificationType_t type, void* ctx, unsigned char const* data,
                               unsigned int size)>
        NotificationCallbackFn_t;

    ContentWatcher();
    virtual ~ContentWatcher();

    ContentWatcher(const ContentWatcher&) = delete;
    ContentWatcher& operator=(const ContentWatcher&) = delete;

    // Only on a watcher that is not running. The first check runs as soon as the thread starts; an
    // interval below 1 checks again only after issueWakeUp(). fn is a file, or '@' and a command.
    void start(const char* fn, int intervalSecs, void* ctx, NotificationCallbackFn_t cb);
    // As start(), for a source whose kind the owner knows: a file name is only ever looked at, whatever
    // its first character, and only a command is ever run. getFileName() gives the path, or '@' and
    // the command.
    void startFile(const char* path, int intervalSecs, void* ctx, NotificationCallbackFn_t cb);
    void startCommand(const char* command, int intervalSecs, void* ctx, NotificationCallbackFn_t cb);

    // Ends a wait at once; a check under way (a command run included) finishes first.
    void cancel();

    // Makes the thread check now, or right after the check under way.
    void issueWakeUp();

    // The source given to start(), with its leading '@' for a command.
    const char* getFileName() const;

private:
    // What tells one version of a file from another: the whole modification time, the size and the
    // inode, so edits within one second and a file replaced by another are both seen; and the status
    // change time, so a file made readable again is read again.
    struct FileStamp
    {
        long long mtimeSec;
        long mtimeNsec;
        long long ctimeSec;
        long ctimeNsec;
        long long size;
        unsigned long long inode;

        bool operator==(const FileStamp& o) const
        {
            return mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec && ctimeSec == o.ctimeSec &&
                   ctimeNsec == o.ctimeNsec && size == o.size && inode == o.inode;
        }
    };

    // What the thread knows of the file between two checks.
    struct FileState
    {
        bool seen = false;                  // a stamp was taken
        FileStamp last = {0, 0, 0, 0, 0, 0};
        int statError = 0;                  // the reason the last look failed, 0 when it did not
    };

    void startSource(const std::string& fn, bool commandMode, int intervalSecs, void* ctx, NotificationCallbackFn_t cb);
    void thread();
    void checkFile(FileState& state);
    void runCommand();

    std::string _fn;
    bool _commandMode = false;                  // set by start*() before the thread runs
    void* _ctx = nullptr;                       // borrowed: handed back in every callback
    int _intervalSecs = 0;
    std::atomic<bool> _running{false};
    NotificationCallbackFn_t _changeNotificationCallback;
    std::thread _threadHandle;
    SonvekSemaphore _sigThreadRunning;
    SonvekSemaphore _sigThreadDone;
    SonvekSemaphore _sigWakeup;
};
