#pragma once

#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Standard output and error of the whole process (every thread's writes, and a Java VM's) into a
// file for one scope. A failed test shows what was captured: its assertion messages went there too.
class OutputCapture
{
public:
    OutputCapture()
    {
        char name[] = "/tmp/sv-test-output-XXXXXX";
        int fd = mkstemp(name);
        _path = name;
        fflush(stdout);
        fflush(stderr);
        _out = dup(1);
        _err = dup(2);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    ~OutputCapture()
    {
        const std::string text = restore();
        if (::testing::Test::HasFailure())
            fprintf(stderr, "--- captured output ---\n%s--- end of captured output ---\n", text.c_str());
        unlink(_path.c_str());
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // What was written so far, while the capture goes on.
    std::string text()
    {
        fflush(stdout);
        fflush(stderr);
        return readFileText(_path);
    }

    // Ends the capture and returns all it took.
    std::string restore()
    {
        if (_out >= 0)
        {
            fflush(stdout);
            fflush(stderr);
            dup2(_out, 1);
            dup2(_err, 2);
            close(_out);
            close(_err);
            _out = _err = -1;
        }
        return readFileText(_path);
    }

private:
    std::string _path;
    int _out = -1;
    int _err = -1;
};
