#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// A fresh directory under /tmp for one test, removed with everything in it when the object goes,
// also when the test fails on the way. Removal walks the tree itself rather than through a shell,
// so no file name a test makes can change what is removed.
class TempDir
{
public:
    explicit TempDir(const char* prefix = "sv-test")
    {
        std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
        if (mkdtemp(&tmpl[0]) == nullptr)
        {
            // A machine that cannot make a directory in /tmp cannot run these tests at all.
            perror("mkdtemp");
            abort();
        }
        _path = tmpl;
    }
    ~TempDir() { nftw(_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    static int removeEntry(const char* p, const struct stat*, int, struct FTW*)
    {
        ::remove(p);
        return 0;                       // go on: one stuck entry must not keep the rest
    }

    std::string _path;
};
