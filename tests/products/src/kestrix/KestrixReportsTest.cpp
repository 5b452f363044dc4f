// The report files and console views of the relay server: the program's files read by Python's
// json and csv and by Graphviz (report_cases.py), and the escaping the files rely on checked
// against the same readers.
#include "NetTestSupport.h"
#include "reports/MovingAverage.h"
#include "reports/ReportFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace
{
    void runReportCase(const std::string& name)
    {
        char tmpl[] = "/tmp/kestrix-reports-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        int status = -1;
        std::string out = commandOutputStatus(std::string("/usr/bin/python3 ") + SV_TEST_SOURCE_DIR +
                                                  "/report_cases.py " + name + " " + KESTRIXD_PROGRAM + " " + tmpl +
                                                  " 2>&1",
                                              &status);
        EXPECT_EQ(0, status) << out;
        if (status == 0)
        {
            commandOutput(std::string("rm -rf ") + tmpl);
        }
    }

    std::string writeTemp(const std::string& text)
    {
        char tmpl[] = "/tmp/kestrix-escape-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return "";
        FILE* f = fdopen(fd, "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return tmpl;
    }

    // Names a far end or a client controls.
    const char* const NASTY[] = {
        "plain", "with \"quote\"", "back\\slash", "trailing\\", "\\\"", "x\" shape=box image=\"/etc/passwd",
        "comma,and\"quote", "",
    };
}

TEST(KestrixReports, StatusReportLinkGraphAndRouteMapOfTwoPeeredRelays) { runReportCase("status_graph_map"); }
TEST(KestrixReports, StreamStatsExportFilesAndCountsKeptAcrossResets) { runReportCase("export"); }
TEST(KestrixReports, FailedWritesRunNoCommandAndStopEndsARunningOne) { runReportCase("report_failures"); }
TEST(KestrixReports, ConsoleViewsPrintTheirLayouts) { runReportCase("console_views"); }

TEST(KestrixReports, DotIdsRoundTripThroughGraphviz)
{
    // Each name becomes one node, read back by dot exactly as it was, with no attribute of its own.
    std::string graph = "strict digraph " + ReportFiles::dotQuoted("self") + "\n{\n";
    for (const char* n : NASTY)
    {
        graph += ReportFiles::dotQuoted(n) + "->" + ReportFiles::dotQuoted("self") + "[dir=none]\n";
    }
    graph += "}\n";
    const std::string fn = writeTemp(graph);
    ASSERT_FALSE(fn.empty());
    int status = -1;
    // dot's plain output quotes names as it reads them; Python's csv reads them back.
    const std::string script = writeTemp(
        "import csv,sys,json\n"
        "names=[]\n"
        "for row in csv.reader(sys.stdin, delimiter=' ', quotechar='\"', escapechar='\\\\'):\n"
        "    if row and row[0]=='node': names.append((row[1], row[-5:]))\n"
        "print(json.dumps(names))\n");
    ASSERT_FALSE(script.empty());
    const std::string out = commandOutputStatus("dot -Tplain " + fn + " | python3 " + script, &status);
    std::remove(fn.c_str());
    std::remove(script.c_str());
    ASSERT_EQ(0, status) << graph << out;
    const auto names = nlohmann::json::parse(out);
    std::set<std::string> got;
    for (const auto& n : names)
    {
        got.insert(n[0].get<std::string>());
        EXPECT_EQ("ellipse", n[1][2].get<std::string>()) << "attributes leaked from " << n[0] << "\n" << graph;
    }
    for (const char* n : NASTY)
    {
        EXPECT_EQ(1u, got.count(n)) << "'" << n << "' not read back:\n" << out;
    }
    EXPECT_EQ(sizeof(NASTY) / sizeof(NASTY[0]) + 1, got.size());
}

TEST(KestrixReports, CsvFieldsRoundTripThroughPythonCsv)
{
    std::string text;
    for (const char* n : NASTY)
    {
        text += "1," + ReportFiles::csvQuoted(n) + ",2\n";
    }
    const std::string fn = writeTemp(text);
    ASSERT_FALSE(fn.empty());
    int status = -1;
    const std::string out = commandOutputStatus(
        "python3 -c 'import csv,json,sys; print(json.dumps([r for r in csv.reader(open(sys.argv[1], newline=\"\"))]))' " + fn,
        &status);
    std::remove(fn.c_str());
    ASSERT_EQ(0, status) << out;
    const auto rows = nlohmann::json::parse(out);
    ASSERT_EQ(sizeof(NASTY) / sizeof(NASTY[0]), rows.size());
    for (size_t i = 0; i < rows.size(); i++)
    {
        ASSERT_EQ(3u, rows[i].size()) << rows[i];
        EXPECT_EQ(NASTY[i], rows[i][1].get<std::string>());
    }
}

TEST(KestrixReports, MovingAverageAndRoundingUp)
{
    MovingAverage ema;
    ema.update(0, 1000);          // the first update starts from the count itself
    EXPECT_DOUBLE_EQ(0, ema.get());
    ema.update(610, 61000);       // 60 s later: alpha 2/61 of an increment of 610
    EXPECT_DOUBLE_EQ(20, ema.get());
    ema.update(9999, 61000);      // no time passed: nothing changes
    EXPECT_DOUBLE_EQ(20, ema.get());

    struct { double in, out; } cases[] = {
        {3.0 / 7.0 * 100.0, 42.858}, {0, 0}, {12.5, 12.5}, {0.0001, 0.001}, {99.9991, 100.0},
    };
    for (const auto& c : cases)
    {
        EXPECT_DOUBLE_EQ(c.out, ReportFiles::roundUp3(c.in)) << c.in;
    }
}
