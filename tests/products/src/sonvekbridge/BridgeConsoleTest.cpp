// The console's input: bytes into whole lines, however they arrive, and the wait on an input that
// stays open and idle.
#include "BridgeConsole.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using BridgeConsole::LineReader;

namespace
{
    // Feeds the input in pieces of at most chunk bytes, finishes once and then drains the reader.
    // The chunk must be above 0, or the loop would not advance.
    std::vector<std::string> linesOf(const std::string& input, size_t chunk)
    {
        LineReader r;
        for (size_t at = 0; at < input.size(); at += chunk)
            r.feed(input.data() + at, std::min(chunk, input.size() - at));
        // Without this call the unfinished "lu" of "lm\nlu" would still be waiting for its newline
        // when the lines are drained.
        r.finish();
        std::vector<std::string> out;
        std::string line;
        while (r.next(line))
            out.push_back(line);
        return out;
    }
}

TEST(BridgeConsole, InputIsCutIntoWholeLines)
{
    const std::string max(BridgeConsole::MAX_LINE_CHARS, 'x');
    struct Case
    {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"commands", "?\ncfg\nq\n", {"?", "cfg", "q"}},
        {"carriage return before the end", "s\r\nb\r\n", {"s", "b"}},
        {"empty lines", "\n\nq\n", {"", "", "q"}},
        {"last line without its end", "lm\nlu", {"lm", "lu"}},
        {"longest line taken whole", max + "\nq\n", {max, "q"}},
        {"longest line with its carriage return", max + "\r\nq\n", {max, "q"}},
        // Its tail must not come out as a command of its own.
        {"longer line dropped whole", max + "q\nb\n", {"b"}},
        {"longer line without its end dropped", "s\n" + max + "yq", {"s"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The first size hands over everything in one feed, 1 splits even a carriage return from
        // its newline, and 7 cuts at uneven places: the 8 bytes of "?\ncfg\nq\n" arrive as 7 and
        // 1.
        for (size_t chunk : {c.input.size() + 1, size_t(1), size_t(7)})
            EXPECT_EQ(c.lines, linesOf(c.input, chunk)) << "pieces of " << chunk;
    }
}

TEST(BridgeConsole, LinesMapToCommandsAsWholeCaseSensitiveTexts)
{
    struct Case
    {
        const char* line;
        BridgeConsole::Command_t command;
    };
    // An empty line has a command of its own, apart from ccIgnored. Nothing is trimmed or folded:
    // "q " and "S" are no commands although "q" and "s" are.
    const Case cases[] = {
        {"?", BridgeConsole::ccHelp},           {"q", BridgeConsole::ccQuit},       {"cfg", BridgeConsole::ccConfiguration},
        {"lm", BridgeConsole::ccLogMute},       {"lu", BridgeConsole::ccLogUnmute}, {"s", BridgeConsole::ccStats},
        {"b", BridgeConsole::ccBridges},        {"", BridgeConsole::ccEmpty},       {"S", BridgeConsole::ccIgnored},
        {"q ", BridgeConsole::ccIgnored},       {"quit", BridgeConsole::ccIgnored}, {" q", BridgeConsole::ccIgnored},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.command, BridgeConsole::parse(c.line)) << "'" << c.line << "'";
}

TEST(BridgeConsole, ReadingWaitsBoundedlyAndSeesTheEndOfInput)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    LineReader r;
    std::string line;

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(LineReader::rrTimeout, r.read(p[0], 100, line)) << "an idle input";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

    // One write carries two whole lines and the start of a third. Each read hands out one line, so
    // the reader has to keep the rest of the bytes for the next call.
    ASSERT_EQ(6, write(p[1], "s\nb\nlu", 6));
    EXPECT_EQ(LineReader::rrLine, r.read(p[0], 1000, line));
    EXPECT_EQ("s", line);
    EXPECT_EQ(LineReader::rrLine, r.read(p[0], 1000, line));
    EXPECT_EQ("b", line);
    EXPECT_EQ(LineReader::rrTimeout, r.read(p[0], 50, line)) << "a line without its end waits for more";

    // Closing the write end turns the idle pipe into an ended one. The kept "lu" now counts as a
    // line and comes out before rrEnd does.
    close(p[1]);
    EXPECT_EQ(LineReader::rrLine, r.read(p[0], 1000, line));
    EXPECT_EQ("lu", line);
    EXPECT_EQ(LineReader::rrEnd, r.read(p[0], 1000, line));
    EXPECT_EQ(LineReader::rrEnd, r.read(p[0], 1000, line)) << "the end stays";
    close(p[0]);

    int devNull = open("/dev/null", O_RDONLY);
    LineReader none;
    EXPECT_EQ(LineReader::rrEnd, none.read(devNull, 1000, line)) << "an input that has nothing";
    close(devNull);
}
