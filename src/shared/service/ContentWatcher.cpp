/*
 * Polls a file's status or runs a command on a dedicated thread and reports through a callback.
 * The start functions all end in startSource(), which stores the settings before it launches
 * thread(); that loop runs one check, then sleeps until the interval ends or a wake-up arrives.
 * What is known of the file lives in a local of thread(), so checks need no lock for it and a
 * restart begins afresh.
 */
#include "ContentWatcher.h"

#include "Log.h"
#include "Platform.h"
#include "UtilsFiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace
{
    const char* const TAG = "ContentWatcher";
    constexpr int COMMAND_TIME_LIMIT_MS = 15000;
}

ContentWatcher::ContentWatcher() = default;

ContentWatcher::~ContentWatcher()
{
    // Destroying a std::thread that is still joinable ends the process, so the thread is joined
    // first.
    cancel();
}

void ContentWatcher::start(const char* fn, int intervalSecs, void* ctx, NotificationCallbackFn_t cb)
{
    const std::string source = (fn != nullptr) ? fn : "";
    // Here the first character decides: "@date" runs date, while "date" names a file.
    startSource(source, !source.empty() && source[0] == '@', intervalSecs, ctx, std::move(cb));
}

void ContentWatcher::startFile(const char* path, int intervalSecs, void* ctx, NotificationCallbackFn_t cb)
{
    startSource((path != nullptr) ? path : "", false, intervalSecs, ctx, std::move(cb));
}

void ContentWatcher::startCommand(const char* command, int intervalSecs, void* ctx, NotificationCallbackFn_t cb)
{
    startSource(std::string("@") + ((command != nullptr) ? command : ""), true, intervalSecs, ctx, std::move(cb));
}

void ContentWatcher::startSource(const std::string& fn, bool commandMode, int intervalSecs, void* ctx,
                                 NotificationCallbackFn_t cb)
{
    _fn = fn;
    _commandMode = commandMode;
    _changeNotificationCallback = std::move(cb);
    _ctx = ctx;
    _intervalSecs = intervalSecs;
    _sigThreadRunning.reset();
    _sigThreadDone.reset();
    _sigWakeup.reset();
    // Set before the thread exists, because thread() skips its whole loop if it finds the flag
    // clear.
    _running = true;
    try
    {
        _threadHandle = std::thread(&ContentWatcher::thread, this);
    }
    catch (const std::system_error& e)
    {
        // With the flag clear again, cancel() returns early and does not wait for a thread that
        // was never made.
        _running = false;
        LOG_E(TAG, "cannot start the watcher thread for '%s': %s", _fn.c_str(), e.what());
    }
}

void ContentWatcher::cancel()
{
    if (!_running)
        return;
    // The flag goes first: the thread tests it right after its wait, and if it were still set
    // would check once more and sleep again.
    _running = false;
    _sigWakeup.notify();
    _sigThreadDone.wait();
    _threadHandle.join();
}

void ContentWatcher::issueWakeUp()
{
    if (_running)
        _sigWakeup.notify();
}

const char* ContentWatcher::getFileName() const
{
    return _fn.c_str();
}

void ContentWatcher::thread()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("contentWatcher");
    _sigThreadRunning.notify();
    LOG_D(TAG, "started for '%s", _fn.c_str());

    if (_running)
    {
        FileState state;
        for (;;)
        {
            if (_commandMode)
                runCommand();
            else
                checkFile(state);

            if (_intervalSecs >= 1)
                _sigWakeup.waitFor(_intervalSecs * 1000);
            else
                _sigWakeup.wait();
            if (!_running)
                break;
        }
    }

    _sigThreadDone.notify();
    LOG_D(TAG, "completed for '%s", _fn.c_str());
}

void ContentWatcher::runCommand()
{
    // The + 1 skips the leading '@'. Every run is reported as ntFileChanged, the first one and
    // unchanged output included.
    const std::string output = Utils::getOutputOfSystemCmd(g_logger, TAG, _fn.c_str() + 1, COMMAND_TIME_LIMIT_MS);
    if (_changeNotificationCallback)
    {
        _changeNotificationCallback(this, ntFileChanged, _ctx, reinterpret_cast<const unsigned char*>(output.data()),
                                    static_cast<unsigned int>(output.size()));
    }
}

void ContentWatcher::checkFile(FileState& state)
{
    struct stat st;
    if (::stat(_fn.c_str(), &st) != 0)
    {
        // Said when the file goes, or fails for another reason, not at every check while it stays so.
        const int err = errno;
        // ENOENT on two checks in a row is logged once; ENOENT followed by EACCES logs both.
        if (err != state.statError)
            LOG_E(TAG, "stat() failed for '%s': %s", _fn.c_str(), strerror(err));
        state.statError = err;
        return;
    }
    if (state.statError != 0)
        LOG_D(TAG, "'%s' can be looked at again", _fn.c_str());
    state.statError = 0;

    const FileStamp now = {static_cast<long long>(st.st_mtim.tv_sec),  st.st_mtim.tv_nsec,
                           static_cast<long long>(st.st_ctim.tv_sec),  st.st_ctim.tv_nsec,
                           static_cast<long long>(st.st_size),         static_cast<unsigned long long>(st.st_ino)};
    // Failed looks leave seen and last alone, so a file that comes back with the same stamp brings
    // no callback.
    if (state.seen && now == state.last)
        return;

    NotificationType_t type;
    if (state.seen)
    {
        LOG_D(TAG, "'%s' changed", _fn.c_str());
        type = ntFileChanged;
    }
    else
    {
        LOG_D(TAG, "'%s' changed for the first time", _fn.c_str());
        type = ntFileChangedFirstTime;
    }
    if (_changeNotificationCallback)
        _changeNotificationCallback(this, type, _ctx, nullptr, 0);
    // This stamp was taken before the callback, so a write that alters it while the owner is
    // reading is reported at the next check.
    state.last = now;
    state.seen = true;
}
