// A stand-alone driver for a fuzz entry point: runs LLVMFuzzerTestOneInput once over every file
// named on the command line, and over every regular file of every directory named there (in name
// order). The test build links it in place of libFuzzer, so the sanitizer build replays each corpus
// as an ordinary test; any fault aborts through the sanitizers, and an empty corpus is a failure.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace
{
    bool isDirectory(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    bool listDirectory(const std::string& dir, std::vector<std::string>& files)
    {
        DIR* d = opendir(dir.c_str());
        if (d == nullptr)
            return false;
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d))
        {
            std::string path = dir + "/" + e->d_name;
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                names.push_back(path);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        files.insert(files.end(), names.begin(), names.end());
        return true;
    }
}

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);

    std::vector<std::string> files;
    for (int i = 1; i < argc; i++)
    {
        std::string arg = argv[i];
        if (isDirectory(arg))
        {
            if (!listDirectory(arg, files))
            {
                fprintf(stderr, "cannot list %s: %s\n", arg.c_str(), strerror(errno));
                return 2;
            }
        }
        else
        {
            files.push_back(arg);
        }
    }
    if (files.empty())
    {
        fprintf(stderr, "no inputs to replay\n");
        return 2;
    }

    for (const std::string& f : files)
    {
        std::ifstream in(f, std::ios::binary);
        if (!in)
        {
            fprintf(stderr, "cannot read %s\n", f.c_str());
            return 2;
        }
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

        // A buffer of exactly the input's size (a valid pointer even for no bytes), so a read past
        // its end is caught as it would be under libFuzzer.
        std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
        if (!bytes.empty())
            memcpy(data.get(), bytes.data(), bytes.size());
        LLVMFuzzerTestOneInput(data.get(), bytes.size());
    }
    printf("replayed %zu inputs\n", files.size());
    return 0;
}
