#pragma once

// Shared by the group and bridge descriptor tests: golden files and a logger that keeps warnings.

#include "ILogger.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace GroupTestSupport
{
    inline std::string readGolden(const char* name)
    {
        std::ifstream in(std::string(SV_TEST_SOURCE_DIR) + "/data/group/" + name, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Installs itself as the process logger for its lifetime and keeps the warnings it is given.
    class WarningCapture : public ILogger
    {
    public:
        WarningCapture() : _previous(g_logger) { g_logger = this; }
        ~WarningCapture() override { g_logger = _previous; }

        void d(const char*, const char*, ...) override {}
        void i(const char*, const char*, ...) override {}
        void e(const char*, const char*, ...) override {}
        void f(const char*, const char*, ...) override {}
        void w(const char*, const char* format, ...) override
        {
            char buf[1024];
            va_list ap;
            va_start(ap, format);
            vsnprintf(buf, sizeof(buf), format, ap);
            va_end(ap);
            lines.push_back(buf);
        }

        bool mentions(const std::string& text) const
        {
            for (const auto& l : lines)
                if (l.find(text) != std::string::npos)
                    return true;
            return false;
        }

        std::vector<std::string> lines;

    private:
        ILogger* _previous;
    };
}
