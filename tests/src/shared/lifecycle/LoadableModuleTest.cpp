/*
 * Loads real shared libraries built for these tests and follows LoadableModule from opening the
 * file through the exchange of function tables to letting go. A library let go isn't closed at
 * once but kept in a bounded list for the whole process, so tests that count it empty it first.
 * Whether a library is mapped is read from /proc/self/maps, independent of the class's own count.
 * CapturingLogger collects the lines that the loader and the modules write.
 */
#include "LoadableModule.h"

#include "CapturingLogger.h"
#include "modules/TestLm.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
LoadableModule* moduleFor(LoadableModule& lm, const char* file)
{
    ConfigurationObjects::ExternalModule em;
    em.name = "testcodec";
    em.file = file;
    lm.setEm(&em);
    return &lm;
}

// Mapped in this process: the file itself, or the copy named after it that the library was opened from.
bool isResident(const char* file)
{
    // Read anew on each call, so the answer holds for that moment. The search is for a plain part
    // of the text, so file must be a path that isn't contained in another one.
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(file) != std::string::npos;
}
}

TEST(LoadableModuleTest, LoadsAndExchangesTables)
{
    // Libraries left over from an earlier test would spoil the counts below.
    LoadableModule::closeKeptLibraries();
    CapturingLogger log(ILogger::info);
    {
        LoadableModule lm;
        moduleFor(lm, SV_TEST_LM_OK);
        ASSERT_TRUE(lm.load());
        EXPECT_TRUE(isResident(SV_TEST_LM_OK));
        EXPECT_EQ(sizeof(EngineVT_t), lm.getEngineVt()->vtSize);
        EXPECT_EQ(&evt_Logger, lm.getEngineVt()->pfnLogger);

        // The test module's table carries the common table in base and adds fields in which the
        // module notes what it was handed, such as the size of the engine's table.
        auto* vt = reinterpret_cast<TestLmVT_t*>(lm.getModuleVt());
        EXPECT_EQ(sizeof(TestLmVT_t), vt->base.vtSize);
        EXPECT_EQ(sizeof(EngineVT_t), vt->seenEngineVtSize);
        EXPECT_GE(vt->seenBufferSize, 512u);
        // The module logs this call through the engine's table, which makes the single line
        // checked at the end of the test.
        EXPECT_EQ(0, vt->base.initializeModule("{\"x\":1}"));
        EXPECT_STREQ("{\"rtpPayloadType\":101,\"samplingRate\":8000,\"channels\":1,\"rtpTsMultiplier\":1}",
                     vt->base.getModuleDescriptor());
        EXPECT_EQ(7u, vt->base.createInstance("{\"type\":\"encoder\"}"));

        // Serves only as an address that isn't null. Unloading must drop the pointer, and a second
        // unload must not put the library on the kept list twice.
        int descriptor = 0;
        lm.setModuleDescriptor(&descriptor);
        lm.unload();
        EXPECT_EQ(nullptr, lm.getModuleDescriptor());
        lm.unload();
        // Let go, the library stays mapped, and the next load takes it up again without opening it.
        EXPECT_TRUE(isResident(SV_TEST_LM_OK));
        EXPECT_EQ(1u, LoadableModule::keptLibraryCount());
        EXPECT_TRUE(lm.load());
        // A library in use doesn't count as kept: loading takes it off the list, and the
        // destructor puts it back.
        EXPECT_EQ(0u, LoadableModule::keptLibraryCount());
    }
    EXPECT_TRUE(isResident(SV_TEST_LM_OK));     // the destructor let it go
    LoadableModule::closeKeptLibraries();
    EXPECT_FALSE(isResident(SV_TEST_LM_OK));

    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("TestLm", log.lines()[0].tag);
    EXPECT_EQ("initialized with {\"x\":1}", log.lines()[0].text);
}

TEST(LoadableModuleTest, RefusesAndClosesBadLibraries)
{
    struct Case
    {
        const char* name;
        std::string file;
        std::string line;
    };
    const std::string missing = std::string(SV_TEST_BINARY_DIR) + "/no-such-module.so";
    // One row for each stage at which loading can fail: opening the file, finding the entry symbol
    // and running it. In the last two the library is already open, so the failure path has to
    // close it and not keep it.
    const Case cases[] = {
        {"missing file", missing, "dlopen('" + missing + "') failed, errno="},
        {"no entry", SV_TEST_LM_NOENTRY, "cannot load symbol 'SonvekLM_XVT', errno="},
        {"entry fails", SV_TEST_LM_FAIL, std::string("SonvekLM_XVT() failed in '") + SV_TEST_LM_FAIL + "'"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturingLogger log(ILogger::info);
        LoadableModule lm;
        moduleFor(lm, c.file.c_str());
        EXPECT_FALSE(lm.load());
        EXPECT_FALSE(isResident(c.file.c_str()));
        ASSERT_EQ(1u, log.lines().size());
        EXPECT_EQ(ILogger::fatal, log.lines()[0].level);
        EXPECT_EQ("Lm", log.lines()[0].tag);
        // Position 0 means that the line starts with the expected text; what follows, such as the
        // errno value, may vary.
        EXPECT_EQ(0u, log.lines()[0].text.find(c.line)) << log.lines()[0].text;
    }
}

// Libraries let go stay mapped only up to their bound: opening one more file closes the one let go
// longest ago, and nothing but an open or closeKeptLibraries closes one.
TEST(LoadableModuleTest, KeptLibrariesAreBoundedAndClosedOnlyBesideAnOpen)
{
    LoadableModule::closeKeptLibraries();
    char tmpl[] = "/tmp/sv_lm_kept_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    std::vector<std::string> files;
    // The "<=" makes one file more than the bound, so that the last one forces another out.
    for (size_t i = 0; i <= LoadableModule::KEPT_LIBRARIES; i++)
    {
        files.push_back(dir + "/module-" + std::to_string(i) + ".so");
        // Real copies are needed, because dlopen recognises a file that is already open and would
        // return the same library for each name.
        ASSERT_EQ(0, system(("cp '" SV_TEST_LM_OK "' '" + files.back() + "'").c_str()));
    }
    CapturingLogger log(ILogger::info);
    for (size_t i = 0; i < LoadableModule::KEPT_LIBRARIES; i++)
    {
        // The module is destroyed at the end of each turn, so the libraries are let go in the
        // order of the files and files[0] is the oldest.
        LoadableModule lm;
        moduleFor(lm, files[i].c_str());
        ASSERT_TRUE(lm.load()) << files[i];
    }
    EXPECT_EQ(LoadableModule::KEPT_LIBRARIES, LoadableModule::keptLibraryCount());
    for (size_t i = 0; i < LoadableModule::KEPT_LIBRARIES; i++)
        EXPECT_TRUE(isResident(files[i].c_str())) << files[i];
    {
        LoadableModule lm;
        moduleFor(lm, files.back().c_str());
        ASSERT_TRUE(lm.load());
        EXPECT_FALSE(isResident(files[0].c_str())) << "the library let go longest ago is closed beside the open";
        EXPECT_TRUE(isResident(files[1].c_str()));
    }
    // Opening the extra file closed files[0] and left one place free; letting the extra one go
    // filled it again.
    EXPECT_EQ(LoadableModule::KEPT_LIBRARIES, LoadableModule::keptLibraryCount());
    LoadableModule::closeKeptLibraries();
    for (const std::string& f : files)
        EXPECT_FALSE(isResident(f.c_str())) << f;
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

TEST(LoadableModuleTest, LoggerBridgeMapsLevelsAndCutsLongLines)
{
    LoadableModule lm;
    moduleFor(lm, SV_TEST_LM_OK);
    ASSERT_TRUE(lm.load());
    auto* vt = reinterpret_cast<TestLmVT_t*>(lm.getModuleVt());

    struct Case
    {
        int level;
        ILogger::Level writtenAs;
    };
    // Levels 0 to 4 are the known ones, 5 and -1 lie just outside and are written as errors, so an
    // unknown level is not lost.
    const Case cases[] = {
        {0, ILogger::error}, {1, ILogger::error}, {2, ILogger::debug}, {3, ILogger::info},
        {4, ILogger::debug}, {5, ILogger::error}, {-1, ILogger::error},
    };
    for (ILogger::Level max : {ILogger::info, ILogger::debug})
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE("max " + std::to_string(max) + " level " + std::to_string(c.level));
            // A fresh logger for each case, so its line count covers just one call.
            CapturingLogger log(max);
            vt->logAt(c.level, "hello");
            // Higher values are more verbose. With the limit at info, levels 2 and 4 map to debug
            // and must leave no line at all.
            if (c.writtenAs > max)
            {
                EXPECT_TRUE(log.lines().empty());
                continue;
            }
            ASSERT_EQ(1u, log.lines().size());
            EXPECT_EQ(c.writtenAs, log.lines()[0].level);
            EXPECT_EQ("TestLm", log.lines()[0].tag);
            // The number shows that the module's arguments were formatted, and the percent sign
            // must arrive as plain text.
            EXPECT_EQ("hello (" + std::to_string(c.level) + "%)", log.lines()[0].text);
        }
    }

    CapturingLogger log(ILogger::info);
    // Traces the limit of 32767 characters from both sides: 40000 are cut to it, exactly 32767
    // pass whole. Two lines in total show that the cut-off rest isn't written as a line of its
    // own.
    vt->logRepeated('q', 40000);
    vt->logRepeated('r', 32767);
    ASSERT_EQ(2u, log.lines().size());
    EXPECT_EQ(std::string(32767, 'q'), log.lines()[0].text);
    EXPECT_EQ(std::string(32767, 'r'), log.lines()[1].text);
}
