/*
 * Formats each line into one shared buffer under _lock and queues a copy for an executor, whose
 * tasks write it to the platform log or a descriptor, and to syslog when enabled. An override
 * hook, when set, takes the line on the caller's thread instead. Lines the queue refuses are
 * counted and announced before the next one it accepts. The destructor drains and stops the
 * executor before it frees what the tasks use.
 */
#include "ConsoleLogger.h"

#include "Platform.h"
#include "PlatformAndroidLog.h"
#include "UtilsClock.h"

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace
{
    constexpr const char* PREFIX_FORMAT = "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08lx-%16s] %s/%s%s: ";
    constexpr const char* SUBMIT_FAILED_NOTICE = "Logger failed to submit the i/o task";
    constexpr size_t ENV_BUFFER_BYTES = 1024;

    bool envFlag(const char* name, bool current)
    {
        char buf[ENV_BUFFER_BYTES];
        if (!Utils::copyEnvVar(name, buf, sizeof(buf)) || buf[0] == 0)
        {
            // Unset and empty both keep the current setting. Any other text counts as no unless it
            // starts with y or Y, so "1" and "true" switch the flag off.
            return current;
        }
        return buf[0] == 'y' || buf[0] == 'Y';
    }
}

ConsoleLogger::ConsoleLogger(const char* name) : _name(name ? name : "")
{
    _pszBuffer = new char[MAX_LINE_BYTES + 1];
    _pszBuffer[0] = 0;
    _maxLevel = info;
    _enableSyslog = false;

    _useColors = envFlag("SONVEK_LOG_USE_COLORS", _useColors);
    _useEmoji = envFlag("SONVEK_LOG_USE_EMOJI", _useEmoji);

    char buf[ENV_BUFFER_BYTES];
    if (Utils::copyEnvVar("SONVEK_LOG_LEVEL", buf, sizeof(buf)) && buf[0] != 0)
    {
        // atoi gives 0 for text without a leading number, so a word is treated as level 0 and then
        // judged by isValidIntLevel.
        int level = atoi(buf);
        if (isValidIntLevel(level))
        {
            _maxLevel = static_cast<Level>(level);
        }
    }

    _pipeFd[0] = -1;
    _pipeFd[1] = -1;
    openSyslog();
}

ConsoleLogger::~ConsoleLogger()
{
    // Let the lines already queued reach their sink before the queue goes away.
    _te.disableSubmissions();
    // With submissions off the backlog can only shrink; otherwise other threads could keep this
    // loop going. Unlike disable(), it has no deadline.
    while (_te.getIsRunning() && _te.hasPendingTasks())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    _te.stop();
    // Lines dropped after the last queued one: nothing else writes to the sinks any more.
    {
        std::lock_guard<std::mutex> g(_lock);
        writeDropNotices(_droppedSinceLastQueued);
        _droppedSinceLastQueued = 0;
    }
    delete[] _pszBuffer;
    _pszBuffer = nullptr;
    closeSyslog();
}

void ConsoleLogger::disable()
{
    ILogger::disable();
    // Lines queued before this were accepted: they are often a stopping program's last words
    // (the shutdown call disables the logger). They get a bounded time to reach their sink, so
    // a sink that no longer drains cannot hold the caller for ever. Waited for without _lock,
    // which a line being queued right now holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DISABLE_DRAIN_MS);
    while (_te.getIsRunning() && _te.hasPendingTasks() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> g(_lock);
    // Holding _lock keeps emit from starting the executor or submitting to it during the stop. A
    // line that passes the level check later starts it again.
    _te.stop();
}

void ConsoleLogger::flush(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A line already taken off the queue may still be on its way out, hence the check for a
    // running operation. Other threads can go on logging meanwhile, so a busy logger may use up
    // the whole timeout; the caller is not told which way the wait ended.
    while (_te.getIsRunning() && (_te.hasPendingTasks() || _te.hasOpExecuting()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void ConsoleLogger::setUseColors(bool useColors)
{
    _useColors = useColors;
}

void ConsoleLogger::setUseEmoji(bool useEmoji)
{
    _useEmoji = useEmoji;
}

void ConsoleLogger::setOutputOverrideHook(PFN_OUTPUT_OVERRIDE_HOOK hook)
{
    std::lock_guard<std::mutex> g(_lock);
    _outputOverrideHookFn = hook;
}

void ConsoleLogger::openSyslog()
{
    if (!_sysLogOpened)
    {
        _sysLogOpened = true;
        // openlog may keep this pointer instead of a copy, so _name must stay unchanged until
        // closelog.
        openlog(_name.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
    }
}

void ConsoleLogger::closeSyslog()
{
    if (_sysLogOpened)
    {
        _sysLogOpened = false;
        closelog();
    }
}

void ConsoleLogger::openSignpostLog()
{
}

void ConsoleLogger::closeSignpostLog()
{
}

void ConsoleLogger::signpostEvent(const void*, const char*, const char*, ...)
{
    std::lock_guard<std::mutex> g(_lock);
}

size_t ConsoleLogger::formatPrefix(char* buffer, size_t bufferSize, uint64_t wallclockMicros, int processId,
                                   unsigned long threadId, const char* threadName, const char* levelLetter,
                                   const char* tag, const char* tagExtension)
{
    time_t secs = static_cast<time_t>(wallclockMicros / 1000000);
    // Rounding can reach a full second: 1999600 microseconds give 1 second and 999.6 ms, which
    // rounds to 1000 and is carried over to 2 seconds and 0 ms.
    int ms = static_cast<int>(std::lround(static_cast<double>(wallclockMicros % 1000000) / 1000.0));
    if (ms >= 1000)
    {
        ms -= 1000;
        secs++;
    }
    struct tm tmv;
    memset(&tmv, 0, sizeof(tmv));
    localtime_r(&secs, &tmv);
    int n = snprintf(buffer, bufferSize, PREFIX_FORMAT, tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
                     tmv.tm_min, tmv.tm_sec, ms, processId, threadId, threadName ? threadName : "",
                     levelLetter ? levelLetter : "", tag ? tag : "", tagExtension ? tagExtension : "");
    // snprintf reports the length the whole prefix would need, which can exceed bufferSize;
    // callers must compare before using it as an offset. An encoding error counts as length 0.
    return n < 0 ? 0 : static_cast<size_t>(n);
}

size_t ConsoleLogger::fillInitial(const char* levelLetter, const char* tag)
{
    char threadName[1025];
    memset(threadName, 0, sizeof(threadName));
    // The array has one byte more than the size passed, so the name stays terminated even if all
    // 1024 bytes are filled.
    PlatformGetThreadName(threadName, 1024);

    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t micros = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;

    return formatPrefix(_pszBuffer, MAX_LINE_BYTES, micros, Utils::getProcessId(),
                        static_cast<unsigned long>(pthread_self()), threadName, levelLetter, tag, getTagExtension());
}

void ConsoleLogger::writeFdString(int fd, const char* text)
{
    // One write per frame: a reader of the descriptor never sees a frame cut by another one.
    size_t len = strlen(text);
    std::string frame;
    frame.reserve(len + 2);
    // The text "hi" goes out as four bytes: 0x02, h, i, 0x03.
    frame += '\x02';
    frame.append(text, len);
    frame += '\x03';

    size_t done = 0;
    while (done < frame.size())
    {
        // If 4 bytes of a 10-byte frame are accepted, the next round writes the remaining 6 from
        // offset 4.
        ssize_t n = write(fd, frame.data() + done, frame.size() - done);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // Any error other than an interruption gives up the rest of the frame; there is nowhere
        // left to report it.
        if (n <= 0)
        {
            return;
        }
        // Only this thread writes frames, so the rest of a short write still follows its start.
        done += static_cast<size_t>(n);
    }
    // Pushes the line to storage when the descriptor is a file; a pipe does not support this, and
    // the ignored error does no harm.
    fsync(fd);
}

void ConsoleLogger::MY__android_log_print(Level, int androidPriority, const char* tag, const char*, const char* text)
{
    // Every caller passes the format "%s": the text goes out as it is. The field is read directly:
    // output tasks still run while the destructor waits for them, when virtual calls are unsafe.
    int fd = _fd.load(std::memory_order_relaxed);
    if (fd < 0)
    {
        PlatformLogWrite(androidPriority, tag, text);
    }
    else
    {
        // The tag and priority are not passed on here, but the prefix in the text already names
        // the tag and level.
        writeFdString(fd, text);
    }
}

void ConsoleLogger::doSyslogOutput(Level level, const char* text)
{
    int priority;
    switch (level)
    {
        case error: priority = LOG_ERR; break;
        case warning: priority = LOG_WARNING; break;
        case info: priority = LOG_INFO; break;
        case debug: priority = LOG_DEBUG; break;
        // Takes fatal along with any level not listed above.
        default: priority = LOG_EMERG; break;
    }
    syslog(priority, "%s", text);
}

void ConsoleLogger::emit(Level level, const char* letter, int androidPriority, int syslogPriority,
                         const char* taskName, const char* tag, const char* format, va_list args)
{
    // Checked before the lock, so a suppressed line costs neither formatting nor waiting.
    if (!proceedAtLevel(level))
    {
        return;
    }
    if (tag == nullptr)
    {
        tag = "";
    }

    // Guards the shared line buffer, the hook, the drop count and the start of the executor.
    std::lock_guard<std::mutex> g(_lock);
    size_t n = fillInitial(letter, tag);
    // The message follows the prefix and is cut to the space left. If the prefix alone fills the
    // buffer the message is omitted, and a null format leaves just the prefix.
    if (n < MAX_LINE_BYTES && format != nullptr)
    {
        vsnprintf(_pszBuffer + n, MAX_LINE_BYTES - n, format, args);
    }

    if (_outputOverrideHookFn != nullptr)
    {
        // The hook runs with _lock held, so it must not log through this object or replace the
        // hook. The text is valid only during the call, since the next line overwrites it.
        _outputOverrideHookFn(level, tag, _pszBuffer);
        return;
    }

    // The task runs later, when the shared buffer may hold another line and the caller's tag may
    // be gone, so both are copied.
    std::string line(_pszBuffer);
    std::string tagCopy(tag);
    if (!_te.getIsRunning())
    {
        _te.setName("logger");
        _te.setMaxDepth(MAX_PENDING_LINES);
        _te.start(TaskExecutor::DT_NORMAL);
    }
    // Lines dropped since the last queued one are announced by the output thread just before this
    // line, so the notices keep their place and the caller never writes (or waits) itself.
    const uint64_t droppedBefore = _droppedSinceLastQueued;
    bool queued = _te.submit(
        taskName,
        [this, level, androidPriority, syslogPriority, droppedBefore, line = std::move(line),
         tagCopy = std::move(tagCopy)] {
            writeDropNotices(droppedBefore);
            MY__android_log_print(level, androidPriority, tagCopy.c_str(), "%s", line.c_str());
            // Read when the task runs, so switching syslog on or off also affects lines already
            // queued.
            if (_enableSyslog.load(std::memory_order_relaxed))
            {
                syslog(syslogPriority, "%s", line.c_str());
            }
        },
        TaskExecutor::QF_ALLOW_DROP, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX);
    // Three refusals in a row raise the count to 3; the next accepted line carries three notices
    // and resets it to 0.
    _droppedSinceLastQueued = queued ? 0 : droppedBefore + 1;
}

void ConsoleLogger::writeDropNotices(uint64_t count)
{
    for (uint64_t n = 0; n < count; n++)
    {
        MY__android_log_print(error, PLATFORM_LOG_ERROR, "Logger", "%s", SUBMIT_FAILED_NOTICE);
    }
}

void ConsoleLogger::d(const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // emit uses the argument list at most once, so it can be passed on without va_copy.
    emit(debug, "D", PLATFORM_LOG_DEBUG, LOG_DEBUG, "d", tag, format, args);
    va_end(args);
}

void ConsoleLogger::i(const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    emit(info, "I", PLATFORM_LOG_INFO, LOG_INFO, "i", tag, format, args);
    va_end(args);
}

void ConsoleLogger::w(const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    emit(warning, "W", PLATFORM_LOG_WARN, LOG_WARNING, "w", tag, format, args);
    va_end(args);
}

void ConsoleLogger::e(const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    emit(error, "E", PLATFORM_LOG_ERROR, LOG_ERR, "e", tag, format, args);
    va_end(args);
}

void ConsoleLogger::f(const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Only logs; ending the program is left to the caller.
    emit(fatal, "F", PLATFORM_LOG_FATAL, LOG_EMERG, "f", tag, format, args);
    va_end(args);
}
