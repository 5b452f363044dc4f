#pragma once

// The bridge service console's reading of its input: bytes into lines, lines into commands.

#include <cstddef>
#include <deque>
#include <string>

namespace BridgeConsole
{
    // The longest line the console takes, its end not counted.
    constexpr size_t MAX_LINE_CHARS = 1023;

    typedef enum
    {
        ccIgnored = 0,
        ccEmpty,
        ccHelp,
        ccQuit,
        ccConfiguration,
        ccLogMute,
        ccLogUnmute,
        ccStats,
        ccBridges
    } Command_t;

    // A line without its end; compared as a whole and case-sensitively.
    Command_t parse(const std::string& line);

    extern const char* const HELP_TEXT;

    // Cuts input into lines. A line longer than MAX_LINE_CHARS is dropped whole rather than split,
    // so that its tail is never taken for a command. "\n" ends a line; a "\r" before it is removed.
    class LineReader
    {
    public:
        typedef enum
        {
            rrLine = 0,
            rrTimeout,
            rrEnd           // no more input will come
        } ReadResult_t;

        void feed(const char* data, size_t size);
        // End of input: a last line without its end still counts.
        void finish();
        // The next whole line, when there is one.
        bool next(std::string& line);
        bool ended() const { return _ended; }

        // The next line from fd, waiting at most timeoutMs for input; rrEnd once fd has ended (or
        // failed) and every line was handed out.
        ReadResult_t read(int fd, int timeoutMs, std::string& line);

    private:
        void endLine();

        std::string _partial;
        bool _overlong = false;     // the line under way passed the limit and is being skipped
        bool _ended = false;
        std::deque<std::string> _lines;
    };
}
