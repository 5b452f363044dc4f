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
    return isEnabled() && getMaxLevel() >= level;
}

void ILogger::setMaxLevel(Level level) { _maxLevel = level; }
ILogger::Level ILogger::getMaxLevel() { return _maxLevel; }
void ILogger::setSyslogEnabled(bool enabled) { _enableSyslog = enabled; }
bool ILogger::isSyslogEnabled() { return _enableSyslog; }
void ILogger::enable() { _enabled = true; }
void ILogger::disable() { _enabled = false; }
bool ILogger::isEnabled() { return _enabled; }
void ILogger::setFd(int fd) { _fd = fd; }
int ILogger::getFd() { return _fd; }

void ILogger::signpostEvent(const void*, const char*, const char*, ...)
{
}

void ILogger::setTagExtension(const char* ext)
{
    clearTagExtension();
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
    _tagExtension = nullptr;
}

bool ILogger::isValidIntLevel(int level)
{
    return level >= fatal && level <= debug;
}
