#include "ProgramInNamespace.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

    // Leaving politely first lets a daemon flush its log; the rest is a bound on a hang.
    constexpr int TERM_GRACE_MS = 30000;
    constexpr int KILL_WAIT_MS = 10000;

    // Whether a process of the group still runs (zombies have ended): its members need not be this
    // process's children, so only /proc can tell.
    bool groupHasLiveMembers(pid_t pgid)
    {
        DIR* d = opendir("/proc");
        if (d == nullptr)
            return false;
        bool found = false;
        while (dirent* e = readdir(d))
        {
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue;
            // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so read after the last ')'.
            const std::string stat = readFileText(std::string("/proc/") + e->d_name + "/stat");
            const size_t commEnd = stat.rfind(')');
            if (commEnd == std::string::npos || commEnd + 2 >= stat.size())
                continue;
            const char state = stat[commEnd + 2];
            char* rest = nullptr;
            strtol(stat.c_str() + commEnd + 3, &rest, 10);
            const long pgrp = strtol(rest, nullptr, 10);
            if (pgrp == pgid && state != 'Z' && state != 'X')
            {
                found = true;
                break;
            }
        }
        closedir(d);
        return found;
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
        if (_pid > 0)
            setpgid(_pid, _pid);        // also here, so a stop right away finds the group made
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
    if (!leaderExited())
        return true;
    endGroup();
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
    if (_pid > 0)
        endGroup();
    return _exitCode;
}

// Looks without reaping: the unreaped leader keeps its number, so the group's signals reach this
// group only, never a later process that was handed the same number.
bool ProgramInNamespace::leaderExited()
{
    siginfo_t info{};
    int rc;
    while ((rc = waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR)
    {
    }
    if (rc != 0)
    {
        // Reaped by someone else: the number is no longer this group's to signal.
        _pid = -1;
        _exitCode = -1;
        return true;
    }
    return info.si_pid == _pid;
}

void ProgramInNamespace::endGroup()
{
    const bool exited = leaderExited();
    if (_pid > 0 && (!exited || groupHasLiveMembers(_pid)))
    {
        kill(-_pid, SIGTERM);
        const auto ended = [&] { return leaderExited() && (_pid <= 0 || !groupHasLiveMembers(_pid)); };
        if (!eventually(ended, TERM_GRACE_MS) && _pid > 0)
        {
            kill(-_pid, SIGKILL);
            eventually(ended, KILL_WAIT_MS);
        }
    }
    if (_pid <= 0)
        return;
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(_pid, &status, 0)) < 0 && errno == EINTR)
    {
    }
    _exitCode = (reaped == _pid && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    _pid = -1;
}

size_t fatalMainLinesWith(const std::string& log, const std::string& text)
{
    size_t n = 0;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);)
        n += (l.find(" F/main: ") != std::string::npos && l.find(text) != std::string::npos);
    return n;
}
