#include "ProgramInNamespace.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

extern char** environ;

namespace
{
    std::vector<std::string> environmentWith(const std::vector<std::string>& changes)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; e++)
            env.emplace_back(*e);
        for (const std::string& change : changes)
        {
            const std::string name = change.substr(0, change.find('='));
            for (auto it = env.begin(); it != env.end();)
                it = (it->compare(0, name.size() + 1, name + "=") == 0) ? env.erase(it) : it + 1;
            if (change.find('=') != std::string::npos)
                env.push_back(change);
        }
        return env;
    }

    std::vector<char*> pointersTo(std::vector<std::string>& texts)
    {
        std::vector<char*> p;
        for (std::string& t : texts)
            p.push_back(&t[0]);
        p.push_back(nullptr);
        return p;
    }
}

ProgramInNamespace::ProgramInNamespace(const NetNamespace& ns, const std::vector<std::string>& argv,
                                       std::string logFile, const std::vector<std::string>& environment)
    : _logFile(std::move(logFile))
{
    // Everything the child needs is made before the fork: only async-signal-safe calls follow it.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environmentWith(environment);
    std::vector<char*> argp = pointersTo(args);
    std::vector<char*> envp = pointersTo(env);
    const int out = open(_logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0 || args.empty())
    {
        if (out >= 0)
            close(out);
        if (in >= 0)
            close(in);
        return;
    }
    ns.run([&] {
        _pid = fork();
        if (_pid == 0)
        {
            setpgid(0, 0);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
    });
    close(out);
    close(in);
}

ProgramInNamespace::~ProgramInNamespace()
{
    stop();
}

bool ProgramInNamespace::running()
{
    if (_pid <= 0)
        return false;
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) != _pid)
        return true;
    _exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    _pid = -1;
    return false;
}

std::string ProgramInNamespace::log() const
{
    return readFileText(_logFile);
}

bool ProgramInNamespace::waitForLog(const std::string& text, int ms)
{
    eventually([&] { return log().find(text) != std::string::npos || !running(); }, ms);
    return log().find(text) != std::string::npos;
}

int ProgramInNamespace::stop()
{
    if (!running())
        return _exitCode;
    kill(_pid, SIGTERM);
    if (!eventually([&] { return !running(); }, 30000))
    {
        kill(-_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
        _exitCode = -1;
    }
    return _exitCode;
}

size_t fatalMainLinesWith(const std::string& log, const std::string& text)
{
    size_t n = 0;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);)
        n += (l.find(" F/main: ") != std::string::npos && l.find(text) != std::string::npos);
    return n;
}
