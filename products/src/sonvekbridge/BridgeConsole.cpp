/*
 * Cuts the console's raw input into lines and matches each line to a command. LineReader.read
 * hands out queued lines first and polls the descriptor only when there are none; the bytes it
 * gets go through feed, which collects them in a partial line and queues it at "\n". At the end of
 * input finish closes the last line, and rrEnd follows once the queue is empty.
 */
#include "BridgeConsole.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace BridgeConsole
{
    const char* const HELP_TEXT = "?.....................help\n"
                                  "q.....................quit\n"
                                  "cfg...................show configuration\n"
                                  "lm....................log mute\n"
                                  "lu....................log unmute\n"
                                  "s.....................show stats\n"
                                  "b.....................show bridges\n";

    Command_t parse(const std::string& line)
    {
        // Text that matches none of these as it stands, such as "Q" or " q", gives ccIgnored.
        if (line.empty()) return ccEmpty;
        if (line == "?") return ccHelp;
        if (line == "q") return ccQuit;
        if (line == "cfg") return ccConfiguration;
        if (line == "lm") return ccLogMute;
        if (line == "lu") return ccLogUnmute;
        if (line == "s") return ccStats;
        if (line == "b") return ccBridges;
        return ccIgnored;
    }

    void LineReader::feed(const char* data, size_t size)
    {
        for (size_t i = 0; i < size; i++)
        {
            char c = data[i];
            if (c == '\n')
            {
                endLine();
                continue;
            }
            if (_overlong)
            {
                continue;
            }
            _partial.push_back(c);
            // The "\r" of a "\r\n" is not part of the line and does not count toward its length.
            size_t limit = MAX_LINE_CHARS + (_partial.back() == '\r' ? 1 : 0);
            // 1023 characters and a "\r" make 1024, which is still allowed; if anything but "\n"
            // follows, the limit falls back to 1023 and the line is dropped. The flag stays up
            // until endLine, so the rest is skipped.
            if (_partial.size() > limit)
            {
                _overlong = true;
                _partial.clear();
            }
        }
    }

    void LineReader::endLine()
    {
        if (!_partial.empty() && _partial.back() == '\r')
        {
            _partial.pop_back();
        }
        if (!_overlong)
        {
            _lines.push_back(_partial);
        }
        _partial.clear();
        _overlong = false;
    }

    void LineReader::finish()
    {
        if (_ended)
        {
            return;
        }
        // Input that ended right after "\n" has nothing pending, so no extra empty line is queued.
        if (!_partial.empty() || _overlong)
        {
            endLine();
        }
        _ended = true;
    }

    bool LineReader::next(std::string& line)
    {
        if (_lines.empty())
        {
            return false;
        }
        line = std::move(_lines.front());
        _lines.pop_front();
        return true;
    }

    LineReader::ReadResult_t LineReader::read(int fd, int timeoutMs, std::string& line)
    {
        // A single read of up to 4096 bytes can bring several lines, so the queue is emptied
        // before the descriptor is waited on again.
        if (next(line))
        {
            return rrLine;
        }
        if (_ended)
        {
            return rrEnd;
        }
        pollfd p;
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        int n = poll(&p, 1, timeoutMs);
        if (n == 0 || (n < 0 && errno == EINTR))
        {
            return rrTimeout;
        }
        char buf[4096];
        ssize_t got = (n > 0) ? ::read(fd, buf, sizeof(buf)) : -1;
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
        {
            return rrTimeout;
        }
        // 0 is the end of input; an error other than the two above is treated the same way.
        if (got <= 0)
        {
            finish();
        }
        else
        {
            feed(buf, static_cast<size_t>(got));
        }
        if (next(line))
        {
            return rrLine;
        }
        // rrTimeout also stands for bytes that arrived without completing a line, so it can come
        // before timeoutMs has passed.
        return _ended ? rrEnd : rrTimeout;
    }
}
