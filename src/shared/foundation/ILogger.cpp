/*
 * Keeps the process-wide logger pointer and the settings shared by loggers: maximum level,
 * switches, descriptor and tag extension. A derived logger can ask proceedAtLevel() before
 * building a line. The scalar settings are independent relaxed atomics, while the tag extension is
 * a plain owned string.
 */
#include "ILogger.h"

#include <cstring>

ILogger* g_logger = nullptr;

ILogger::ILogger() = default;

ILogger::~ILogger()
{
    clearTagExtension();
}

bool ILogger::proceedAtLevel(Level level)
{
    // Lower values are more severe: with a maximum of warning (2), error (1) passes and info (3)
    // does not.
    return isEnabled() && getMaxLevel() >= level;
}

void ILogger::setMaxLevel(Level level) { _maxLevel.store(level, std::memory_order_relaxed); }
ILogger::Level ILogger::getMaxLevel() { return _maxLevel.load(std::memory_order_relaxed); }
void ILogger::setSyslogEnabled(bool enabled) { _enableSyslog.store(enabled, std::memory_order_relaxed); }
bool ILogger::isSyslogEnabled() { return _enableSyslog.load(std::memory_order_relaxed); }
void ILogger::enable() { _enabled.store(true, std::memory_order_relaxed); }
void ILogger::disable() { _enabled.store(false, std::memory_order_relaxed); }
bool ILogger::isEnabled() { return _enabled.load(std::memory_order_relaxed); }
void ILogger::setFd(int fd) { _fd.store(fd, std::memory_order_relaxed); }
int ILogger::getFd() { return _fd.load(std::memory_order_relaxed); }
void ILogger::flush(int) {}

void ILogger::signpostEvent(const void*, const char*, const char*, ...)
{
}

void ILogger::setTagExtension(const char* ext)
{
    clearTagExtension();
    // Null or empty text just leaves the extension cleared, so getTagExtension() then returns
    // null.
    if (ext != nullptr && ext[0] != 0)
    {
        size_t n = strlen(ext);
        _tagExtension = new char[n + 1];
        memcpy(_tagExtension, ext, n + 1);
    }
}

const char* ILogger::getTagExtension()
{
    return _tagExtension;
}

void ILogger::clearTagExtension()
{
    delete[] _tagExtension;
    // Reset so that a second clear, or the destructor, deletes null harmlessly.
    _tagExtension = nullptr;
}

bool ILogger::isValidIntLevel(int level)
{
    return level >= fatal && level <= debug;
}
