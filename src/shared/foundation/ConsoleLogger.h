#pragma once

#include "ILogger.h"
#include "TaskExecutor.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// Receives every finished line instead of the logger's own sinks, synchronously on the logging
// thread and with the logger's lock held: it must not log through the same logger.
typedef void (*PFN_OUTPUT_OVERRIDE_HOOK)(ILogger::Level level, const char* tag, const char* line);

// The process logger. Lines are built on the caller's thread and written by the logger's own
// queue "logger" to the platform log device or, when a descriptor is set, to that descriptor, each
// line framed by 0x02 and 0x03; optionally also to syslog.
class ConsoleLogger : public ILogger
{
public:
    static constexpr size_t MAX_LINE_BYTES = 32768;     // terminator included
    static constexpr size_t MAX_PENDING_LINES = 8192;
    // How long disable() lets the lines already queued reach their sink before dropping the rest.
    static constexpr int DISABLE_DRAIN_MS = 2000;

    explicit ConsoleLogger(const char* name);
    ~ConsoleLogger() override;

    void disable() override;
    void flush(int timeoutMs) override;

    void d(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void i(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void w(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void e(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void f(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void signpostEvent(const void* ctx, const char* eventName, const char* format, ...) override
        __attribute__((format(printf, 4, 5)));

    void setUseColors(bool useColors);
    void setUseEmoji(bool useEmoji);
    bool getUseColors() const { return _useColors; }
    bool getUseEmoji() const { return _useEmoji; }

    void setOutputOverrideHook(PFN_OUTPUT_OVERRIDE_HOOK hook);

    void openSyslog();
    void closeSyslog();
    void openSignpostLog();
    void closeSignpostLog();

    // Writes the line prefix for the calling thread and the current time into the line buffer and
    // returns the formatter's count.
    size_t fillInitial(const char* levelLetter, const char* tag);

    // The prefix of a line stamped with the given wall clock time (microseconds since the epoch,
    // converted to local time); returns the formatter's count.
    static size_t formatPrefix(char* buffer, size_t bufferSize, uint64_t wallclockMicros, int processId,
                               unsigned long threadId, const char* threadName, const char* levelLetter,
                               const char* tag, const char* tagExtension);

    void MY__android_log_print(Level level, int androidPriority, const char* tag, const char* format,
                               const char* text);
    void doSyslogOutput(Level level, const char* text);

protected:
    // The output queue; protected so that a test can hold its dispatcher.
    TaskExecutor _te;

private:
    void emit(Level level, const char* letter, int androidPriority, int syslogPriority, const char* taskName,
              const char* tag, const char* format, va_list args);
    void writeFdString(int fd, const char* text);
    // The notice of a dropped line, count times; on the output thread (or once it has stopped).
    void writeDropNotices(uint64_t count);

    int _pipeFd[2];
    PFN_OUTPUT_OVERRIDE_HOOK _outputOverrideHookFn = nullptr;
    std::string _name;                  // also the syslog identity, which syslog keeps by pointer
    bool _useColors = true;
    bool _useEmoji = false;
    std::mutex _lock;                   // guards _pszBuffer, the hook and the submission of lines
    char* _pszBuffer = nullptr;         // owned, MAX_LINE_BYTES + 1
    bool _sysLogOpened = false;
    uint64_t _droppedSinceLastQueued = 0;   // guarded by _lock: lines dropped since one was queued
};
