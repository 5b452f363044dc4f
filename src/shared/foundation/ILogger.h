#pragma once

#include <atomic>
#include <cstdarg>

// The process logger interface. Every module checks the level first (proceedAtLevel) so that a
// suppressed line costs only the comparison.
class ILogger
{
public:
    typedef enum
    {
        fatal = 0,
        error = 1,
        warning = 2,
        info = 3,
        debug = 4
    } Level;

    ILogger();
    virtual ~ILogger();

    virtual bool proceedAtLevel(Level level);
    virtual void setMaxLevel(Level level);
    virtual Level getMaxLevel();
    virtual void setSyslogEnabled(bool enabled);
    virtual bool isSyslogEnabled();
    virtual void enable();
    virtual void disable();
    virtual bool isEnabled();
    virtual void setFd(int fd);
    virtual int getFd();
    // Waits at most timeoutMs for the lines already accepted to reach their sink, for a caller about
    // to end the process; the base writes synchronously and returns at once.
    virtual void flush(int timeoutMs);

    virtual void d(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void i(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void w(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void e(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void f(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void signpostEvent(const void* ctx, const char* eventName, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    void setTagExtension(const char* ext);
    const char* getTagExtension();
    void clearTagExtension();

    static bool isValidIntLevel(int level);

protected:
    ILogger(const ILogger&) = delete;
    ILogger& operator=(const ILogger&) = delete;

    // Read and written without a lock (relaxed atomics): a change applies to lines checked after it.
    std::atomic<Level> _maxLevel{debug};
    std::atomic<bool> _enableSyslog{false};
    char* _tagExtension = nullptr;      // owned; changed only while no other thread logs
    std::atomic<bool> _enabled{true};
    std::atomic<int> _fd{-1};           // negative selects the platform log device
};

// The process logger; null until library initialisation creates it.
extern ILogger* g_logger;
