#pragma once

#include "ILogger.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#define SV_CAPTURE_LINE(lvl)                      \
    do                                   \
    {                                    \
        va_list a;                       \
        va_start(a, format);             \
        add(lvl, tag, format, a);        \
        va_end(a);                       \
    } while (0)

// Publishes itself as the process logger for its lifetime and keeps every line whole, however
// long, with its level and tag.
class CapturingLogger : public ILogger
{
public:
    struct Line
    {
        Level level;
        std::string tag;
        std::string text;
    };

    explicit CapturingLogger(Level max = debug) : _previous(g_logger)
    {
        setMaxLevel(max);
        g_logger = this;
    }
    ~CapturingLogger() override { g_logger = _previous; }

    void d(const char* tag, const char* format, ...) override { SV_CAPTURE_LINE(debug); }
    void i(const char* tag, const char* format, ...) override { SV_CAPTURE_LINE(info); }
    void w(const char* tag, const char* format, ...) override { SV_CAPTURE_LINE(warning); }
    void e(const char* tag, const char* format, ...) override { SV_CAPTURE_LINE(error); }
    void f(const char* tag, const char* format, ...) override { SV_CAPTURE_LINE(fatal); }

    size_t count(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(_m);
        size_t n = 0;
        for (const auto& l : lines)
            n += (l.text.find(needle) != std::string::npos);
        return n;
    }

    bool contains(const std::string& needle) { return count(needle) > 0; }

    // Lines whose tag or text holds the needle.
    size_t countInTagOrText(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(_m);
        size_t n = 0;
        for (const auto& l : lines)
            n += (l.tag.find(needle) != std::string::npos || l.text.find(needle) != std::string::npos);
        return n;
    }

    void clear()
    {
        std::lock_guard<std::mutex> g(_m);
        lines.clear();
    }

    std::vector<Line> lines;

private:
    void add(Level level, const char* tag, const char* format, va_list a)
    {
        va_list copy;
        va_copy(copy, a);
        int n = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string text(static_cast<size_t>(n), '\0');
        vsnprintf(&text[0], text.size() + 1, format, a);
        std::lock_guard<std::mutex> g(_m);
        lines.push_back(Line{level, tag, text});
    }

    ILogger* _previous;
    std::mutex _m;                      // guards lines while other threads may log
};

#undef SV_CAPTURE_LINE
