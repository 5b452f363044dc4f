/*
 * Starts the server as a standalone program: it judges the command line, raises the open file
 * limit, settles which configuration applies and hands over to startProduct. When no "-cfg:"
 * argument is given and the system-wide file is not readable, it prepares a per-user state
 * directory with a key, a certificate and a default document, then passes that document on as an
 * extra "-cfg:" argument. A document already there is used as it stands. A failed preparation
 * comes back as an empty path with the cause in err, and ends the program with exit code 1.
 */
#include "KestrixProgram.h"

#include "KestrixEntry.h"

#include "Crypto.h"
#include "UtilsFiles.h"
#include "UtilsNet.h"
#include "UtilsText.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
    // Fills a sibling ".tmp" file and renames it over the path only after the data is synced and
    // closed, so a failure part way leaves any earlier file at that path intact.
    bool writeFileWithMode(const std::string& path, const std::string& text, mode_t mode)
    {
        std::string tmp = path + ".tmp";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0)
        {
            return false;
        }
        // The mode given to open is trimmed by the umask and ignored for a leftover ".tmp", so the
        // exact bits are set here, before any content goes in.
        fchmod(fd, mode);
        size_t done = 0;
        while (done < text.size())
        {
            // A write may take fewer bytes than offered; the next round goes on from done.
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n <= 0)
            {
                close(fd);
                unlink(tmp.c_str());
                return false;
            }
            done += static_cast<size_t>(n);
        }
        bool ok = fsync(fd) == 0;
        // The close stands left of the && so that the descriptor is released even when the sync
        // failed.
        ok = (close(fd) == 0) && ok;
        ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
        if (!ok)
        {
            unlink(tmp.c_str());
        }
        return ok;
    }

    // Makes each prefix in turn: "/a/b" gives "/a" with 0755, then "/a/b" with leafMode. Starting
    // at 1 skips the leading slash, and a part that already exists is no error.
    bool makeDirectories(const std::string& dir, mode_t leafMode)
    {
        for (size_t pos = 1; pos <= dir.size(); pos++)
        {
            if (pos == dir.size() || dir[pos] == '/')
            {
                std::string part = dir.substr(0, pos);
                bool leaf = (pos == dir.size());
                if (mkdir(part.c_str(), leaf ? leafMode : 0755) != 0 && errno != EEXIST)
                {
                    return false;
                }
            }
        }
        // mkdir leaves an existing directory's mode alone and the umask trims a new one's, so the
        // leaf's mode is set explicitly.
        return chmod(dir.c_str(), leafMode) == 0;
    }

    bool fileExists(const std::string& path)
    {
        return access(path.c_str(), F_OK) == 0;
    }

    // The built-in document: the defaults, the server's own identity, advertising, multicast
    // forwarding and reports off, and far ends verified (no client gets in until a CA is named).
    std::string defaultDocument(const std::string& id, const std::string& certPath, const std::string& keyPath)
    {
        // The ordered variant writes keys in the order they are added here; the plain json type
        // would sort them.
        nlohmann::ordered_json j;
        j["id"] = id;
        j["domainName"] = "";
        j["listenPort"] = 7443;
        j["ipFamily"] = 4;
        j["interfaceName"] = "";
        j["ioPools"] = -1;
        j["certificate"] = {{"certificate", "@file://" + certPath}, {"key", "@file://" + keyPath}};
        j["additionalIdentities"] = nlohmann::json::array();
        j["tls"] = {{"verifyPeers", true},
                    {"allowSelfSignedCertificates", false},
                    {"caCertificates", nlohmann::json::array()},
                    {"crlSerials", nlohmann::json::array()}};
        j["allowMulticastForwarding"] = false;
        j["forwardMulticastAddressing"] = false;
        j["staticReflectors"] = nlohmann::json::array();
        j["advertising"] = {{"enabled", false}};
        j["statusReport"] = {{"enabled", false}, {"fileName", ""}, {"intervalSecs", 60}};
        j["linkGraph"] = {{"enabled", false}, {"fileName", ""}, {"minRefreshSecs", 5}};
        j["routeMap"] = {{"enabled", false}, {"fileName", ""}, {"minRefreshSecs", 5}};
        j["streamStatsExport"] = {{"enabled", false}, {"fileName", ""}, {"intervalSecs", 60}, {"format", 1}};
        j["limits"] = {{"maxClients", 0},
                       {"maxPeers", 0},
                       {"maxInboundBacklog", 64},
                       {"lowPriorityQueueThreshold", 64},
                       {"normalPriorityQueueThreshold", 256},
                       {"denyNewConnectionCpuThreshold", 75},
                       {"warnAtCpuThreshold", 65}};
        j["udpStreaming"] = {{"enabled", true}, {"cryptoType", 1}, {"listenPort", 7444}, {"keepaliveIntervalSecs", 15}};
        j["externalHealthCheckResponder"] = {{"listenPort", 0}, {"immediateClose", true}};
        j["peeringConfigurationFileName"] = "";
        j["peeringConfigurationFileCommand"] = "";
        j["peerRtTestIntervalMs"] = 60000;
        j["watchdog"] = {{"enabled", true}};
        // A signal name is shared by every process of the machine: none until one is chosen.
        j["configurationCheckSignalName"] = "";
        return j.dump(4) + "\n";
    }
}

// A relative XDG_STATE_HOME is ignored. With it unset and HOME=/home/u the result is
// /home/u/.local/state/kestrixd.
std::string kestrixdStateDirectory()
{
    const char* xdg = getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/')
    {
        return std::string(xdg) + "/kestrixd";
    }
    const char* home = getenv("HOME");
    return std::string((home != nullptr && home[0] != 0) ? home : "/root") + "/.local/state/kestrixd";
}

// The document is written last, after the key and certificate it names, so a run that fails
// earlier is simply repeated by the next start.
std::string kestrixdPrepareStateDirectory(const std::string& dir, std::string& err)
{
    if (!makeDirectories(dir, 0700))
    {
        err = "cannot make the state directory '" + dir + "': " + strerror(errno);
        return "";
    }
    std::string cfg = dir + "/kestrixd_conf.json";
    std::string certPath = dir + "/identity.crt";
    std::string keyPath = dir + "/identity.key";
    // This returns before the identity files are looked at: deleting them while the document
    // remains does not bring new ones.
    if (fileExists(cfg))
    {
        return cfg;
    }

    std::string id = Utils::makeValidSonvekId(Utils::getHostName().c_str());
    if (id.empty())
    {
        id = "kestrixd";
    }
    // A certificate fits only its own key, so if either file is missing both are made anew.
    if (!fileExists(certPath) || !fileExists(keyPath))
    {
        std::string certPem, keyPem;
        if (!Crypto::createSelfSignedIdentity(id.c_str(), {id, "localhost"}, {"127.0.0.1"}, 3650, certPem, keyPem))
        {
            err = "cannot make the server's identity";
            return "";
        }
        bool ok = writeFileWithMode(keyPath, keyPem, 0600) && writeFileWithMode(certPath, certPem, 0644);
        // Wipes the key text from this buffer before the result is checked, so it happens on
        // failure too.
        std::fill(keyPem.begin(), keyPem.end(), 0);
        if (!ok)
        {
            err = "cannot write the server's identity into '" + dir + "': " + strerror(errno);
            return "";
        }
    }
    if (!writeFileWithMode(cfg, defaultDocument(id, certPath, keyPath), 0600))
    {
        err = "cannot write '" + cfg + "': " + strerror(errno);
        return "";
    }
    return cfg;
}

// Lifts the soft limit to the hard one, for example from 1024 to 4096, which needs no privilege. A
// failure is only printed, and the start goes on with the old limit.
void kestrixdRaiseDescriptorLimit()
{
    rlimit now;
    if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur == now.rlim_max)
    {
        return;
    }
    const unsigned long long before = now.rlim_cur;
    const unsigned long long hard = now.rlim_max;
    const rlimit raised = {now.rlim_max, now.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
    {
        printf("open file limit raised from %llu to %llu (hard limit %llu)\n", before, hard, hard);
    }
    else
    {
        printf("open file limit stays at %llu (hard limit %llu): %s\n", before, hard, strerror(errno));
    }
    fflush(stdout);
}

int kestrixdProgramMain(int argc, char** argv)
{
    // The version, the usage and a refused line change nothing: no limit, no state directory, no key.
    std::string why;
    CommandLineVerdict_t verdict = judgeCommandLine(argc, argv, why);
    if (verdict != clRun)
    {
        return answerWithoutRunning(verdict, why);
    }
    kestrixdRaiseDescriptorLimit();

    bool haveCfg = false;
    for (int i = 1; i < argc; i++)
    {
        if (strncmp(argv[i], "-cfg:", 5) == 0) haveCfg = true;
    }
    std::string defaultFile = Utils::getSystemAppStorageDirectory("kestrixd") + "/kestrixd_conf.json";
    // A system-wide file this user cannot read counts as absent, which leads to the per-user
    // directory.
    if (haveCfg || access(defaultFile.c_str(), R_OK) == 0)
    {
        return startProduct(argc, argv);
    }

    std::string err;
    std::string cfg = kestrixdPrepareStateDirectory(kestrixdStateDirectory(), err);
    if (cfg.empty())
    {
        fprintf(stderr, "kestrixd: %s\n", err.c_str());
        return 1;
    }
    printf("using the configuration in '%s'\n", cfg.c_str());
    fflush(stdout);
    std::vector<std::string> args(argv, argv + argc);
    args.push_back("-cfg:" + cfg);
    std::vector<char*> cargs;
    for (std::string& a : args)
    {
        // These pointers reach into the strings of args, so args must not grow or change from here
        // on and must outlive the startProduct call.
        cargs.push_back(&a[0]);
    }
    // An argv ends with a null pointer that argc does not count: two original arguments give a
    // count of 3 and four entries.
    cargs.push_back(nullptr);
    return startProduct(static_cast<int>(args.size()), cargs.data());
}
