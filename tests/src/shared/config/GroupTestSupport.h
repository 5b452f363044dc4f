#pragma once

// Shared by the group and bridge descriptor tests: golden files.

#include <fstream>
#include <sstream>
#include <string>

namespace GroupTestSupport
{
    inline std::string readGolden(const char* name)
    {
        std::ifstream in(std::string(SV_TEST_SOURCE_DIR) + "/data/group/" + name, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
}
