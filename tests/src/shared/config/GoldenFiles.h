/*
 * Renders objects through callbacks and compares the text with files byte for byte, or writes the
 * files when asked to. A test passes a directory and a table of names and callbacks, and each
 * callback runs once per form. The directory must end in a slash, since names are simply appended.
 */
#pragma once

// Renderings compared with committed files, compact ("<name>.compact.json") and indented by four
// ("<name>.json"). SV_UPDATE_GOLDEN=1 rewrites the files after a deliberate change; check_golden.py
// checks them once more with an independent JSON implementation when python3 is present.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace GoldenFiles
{
    struct Golden
    {
        const char* name;
        std::function<std::string(int)> render;
    };

    // Binary mode keeps line ends unchanged. If the file cannot be opened, the output is not
    // touched.
    inline bool readFile(const std::string& path, std::string& out)
    {
        std::ifstream f(path, std::ios::binary);
        if (!f)
            return false;
        std::ostringstream ss;
        ss << f.rdbuf();
        out = ss.str();
        return true;
    }

    inline void expectRenderingsMatchFiles(const std::string& dir, const std::vector<Golden>& goldens)
    {
        // Only the presence of the variable counts, so a value of 0 also rewrites the files.
        const bool update = std::getenv("SV_UPDATE_GOLDEN") != nullptr;
        for (const auto& g : goldens)
        {
            for (int indent : {-1, 4})
            {
                const std::string path = dir + g.name + (indent < 0 ? ".compact.json" : ".json");
                SCOPED_TRACE(path);
                const std::string text = g.render(indent);
                if (update)
                {
                    std::ofstream(path, std::ios::binary) << text;
                    continue;
                }
                std::string expected;
                // A fatal check: the first unreadable file ends the whole comparison.
                ASSERT_TRUE(readFile(path, expected));
                EXPECT_EQ(expected, text);
            }
        }
    }

    inline void expectIndependentCheckPasses(const std::string& dir)
    {
        if (std::system("command -v python3 >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "python3 not installed";
        const std::string cmd = "python3 " + std::string(SV_TEST_SOURCE_DIR) + "/check_golden.py " + dir;
        EXPECT_EQ(0, std::system(cmd.c_str()));
    }
}
