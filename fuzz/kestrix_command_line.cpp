// The relay server's command line, judged as the program judges it before it acts on anything: the
// input's NUL bytes separate the arguments.
#include "ServiceLogLevel.h"
#include "entry/KestrixEntry.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args{"kestrixd"};
    std::string current;
    for (size_t i = 0; i < size; i++)
    {
        if (data[i] == 0)
        {
            args.push_back(current);
            current.clear();
        }
        else
        {
            current += static_cast<char>(data[i]);
        }
    }
    args.push_back(current);
    std::vector<char*> argv;
    for (std::string& a : args)
    {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);

    std::string why;
    CommandLineVerdict_t v = judgeCommandLine(static_cast<int>(args.size()), argv.data(), why);
    // A refusal always names its cause; nothing else does.
    if ((v == clRefused) == why.empty())
    {
        __builtin_trap();
    }
    int level = -1;
    if (ServiceLogLevel::parse(current.c_str(), level) && (level < 0 || level > 4))
    {
        __builtin_trap();
    }
    return 0;
}
