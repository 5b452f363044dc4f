#pragma once

#include "SonvekSemaphore.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// Watches one source of configuration text on a thread of its own ("contentWatcher") and calls its
// owner back when the source has, or may have, new content. The source is a file, watched through its
// status, or '@' followed by a command whose output is handed over after every run.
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
    // interval below 1 checks again only after issueWakeUp().
    void start(const char* fn, int intervalSecs, void* ctx, NotificationCallbackFn_t cb);

    // Ends a wait at once; a check under way (a command run included) finishes first.
    void cancel();

    // Makes the thread check now, or right after the check under way.
    void issueWakeUp();

    // The source given to start(), with its leading '@' for a command.
    const char* getFileName() const;

private:
    // What tells one version of a file from another: the whole modification time, the size and the
    // inode, so edits within one second and a file replaced by another are both seen.
    struct FileStamp
    {
        long long mtimeSec;
        long mtimeNsec;
        long long size;
        unsigned long long inode;

        bool operator==(const FileStamp& o) const
        {
            return mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec && size == o.size && inode == o.inode;
        }
    };

    void thread();
    void checkFile(bool& seen, FileStamp& last);
    void runCommand();

    std::string _fn;
    void* _ctx = nullptr;                       // borrowed: handed back in every callback
    int _intervalSecs = 0;
    std::atomic<bool> _running{false};
    NotificationCallbackFn_t _changeNotificationCallback;
    std::thread _threadHandle;
    SonvekSemaphore _sigThreadRunning;
    SonvekSemaphore _sigThreadDone;
    SonvekSemaphore _sigWakeup;
};
