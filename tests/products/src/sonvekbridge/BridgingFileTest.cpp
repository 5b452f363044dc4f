// Reading the bridging file: the size bound at its edge, and each file that cannot be read named
// with its path and the reason.
#include "BridgingFile.h"
#include "CapturingLogger.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

TEST(BridgingFile, ReadsUpToTheBoundAndNamesWhatItRefuses)
{
    TempDir dir("sonvekbridge-file");
    const std::string doc = R"({"bridges":[]})";      // 14 bytes
    // 50 blanks and the 14 bytes of the document make 64, exactly the bound used below.
    const std::string padded = std::string(50, ' ') + doc;
    // The temporary stream is closed at the end of its statement, so the file is complete before
    // it is read. Binary mode keeps the byte counts exact.
    auto file = [&](const std::string& name, const std::string& text) {
        const std::string fn = dir.file(name);
        std::ofstream(fn, std::ios::binary) << text;
        return fn;
    };
    ASSERT_EQ(0, mkdir(dir.file("folder").c_str(), 0700));
    const struct
    {
        const char* name;
        std::string fn;
        int64_t maxBytes;
        // Points into padded and doc, which must outlive the table.
        const char* text;       // the text read; null when refused
        const char* line;       // the line a refusal logs after the path
    } cases[] = {
        {"at the bound", file("at.json", padded), 64, padded.c_str(), nullptr},
        {"one byte past it", file("past.json", padded + " "), 64, nullptr,
         "' is 65 bytes, more than bridgingConfigurationFileMaxBytes (64); the bridges and groups stay as they are"},
        {"cut at its first zero byte", file("nul.json", doc + std::string(1, '\0') + "tail"), 64, doc.c_str(), nullptr},
        {"no such file", dir.file("absent.json"), 64, nullptr, "' err=2 (No such file or directory)"},
        {"a directory", dir.file("folder"), 64, nullptr, "' err=21 (Is a directory)"},
        {"empty", file("empty.json", ""), 64, nullptr, "' err=0 (the file is empty)"},
        {"a zero byte first", file("zero.json", std::string(1, '\0') + doc), 64, nullptr,
         "' err=0 (the file starts with a zero byte)"},
    };
    // The bound is inclusive: 64 bytes are read, 65 are refused. A zero byte ends the text, so one
    // in the middle shortens it and one at the start leaves nothing, which is refused.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturingLogger log;
        // Starts out filled, so that a refused read is seen to empty it.
        std::string text = "stale";
        EXPECT_EQ(c.text != nullptr, BridgingFile::read(c.fn.c_str(), c.maxBytes, text));
        EXPECT_EQ(c.text != nullptr ? std::string(c.text) : std::string(), text);
        // A refusal logs its line exactly once; a successful read logs nothing, even when the text
        // was cut.
        if (c.line != nullptr)
            EXPECT_EQ(1u, log.count("'" + c.fn + c.line)) << (log.lines().empty() ? "" : log.lines().back().text);
        else
            EXPECT_TRUE(log.lines().empty());
    }
}
