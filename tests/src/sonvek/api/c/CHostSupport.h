#pragma once

// What the tests of the plain C host share: the host built against an installed tree, its policy and
// command line, its step files and the events file it writes, and two namespaces joined by a veth
// pair for the host and the other side.

#include "NetTestSupport.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace CHostTest
{
    inline std::string run(const std::string& cmd, int* status) { return commandOutputStatus(cmd + " 2>&1", status); }

    inline void writeFile(const std::string& fn, const std::string& bytes)
    {
        std::ofstream f(fn, std::ios::binary);
        f << bytes;
    }

    inline std::string trimmed(std::string s)
    {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }

    // Installs the build into dir/prefix and compiles the host there with the flags pkg-config
    // gives, as an application would (the installed library found by the program's own run path,
    // since the package file carries none): empty when it worked, otherwise what went wrong. A warning
    // from the compiler counts as a failure.
    // source names another host's C (or C++) file, compiled into dir/program. A host that loads the library
    // itself (dlopen) is built with the headers' flags only: linked, the library would stay loaded.
    enum class Link
    {
        library,
        dlopen
    };
    // installed: the build is in dir/prefix already (another host of the folder installed it).
    inline std::string buildHost(const std::string& dir, const std::string& source = SV_C_HOST_SOURCE,
                                 const std::string& program = "c_host", Link link = Link::library,
                                 bool installed = false)
    {
        int status = -1;
        std::string out;
        if (!installed)
        {
            out = run("cmake --install '" SV_BUILD_DIR "' --prefix '" + dir + "/prefix'", &status);
            if (status != 0)
                return "install: " + out;
        }
        const std::string which = (link == Link::library) ? "--cflags --libs" : "--cflags";
        std::string flags = trimmed(
            run("PKG_CONFIG_PATH='" + dir + "/prefix/lib/pkgconfig' pkg-config " + which + " sonvekbridged", &status));
        if (status != 0)
            return "pkg-config: " + flags;
        // A host that loads the library itself also stands in for some of the C library's calls
        // (free, fopen): exported, its own are the ones the library finds.
        if (link == Link::dlopen)
            flags += " -pthread -ldl -rdynamic";
        // A host written in C++ (.cc, apart from the project's own sources) is built as one.
        const bool cxx = source.size() > 3 && source.compare(source.size() - 3, 3, ".cc") == 0;
        const std::string compiler = cxx ? "g++ -std=c++17" : "gcc -std=c11";
        const std::string compile = compiler + " -Wall -pedantic " SV_HOST_SANITIZE " '" + source + "' -o '" + dir +
                                    "/" + program + "' " + flags + " -Wl,-rpath,'" + dir + "/prefix/lib'";
        out = run(compile, &status);
        if (status != 0 || !out.empty())
            return "the host does not compile cleanly: " + compile + "\n" + out;
        return "";
    }

    // A self-signed P-256 certificate and key in dir/cert.pem and dir/key.pem: empty when made.
    inline std::string makeCertificate(const std::string& dir, const std::string& commonName)
    {
        int status = -1;
        const std::string out = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
                                        commonName + " -keyout '" + dir + "/key.pem' -out '" + dir + "/cert.pem'",
                                    &status);
        return status == 0 ? "" : "openssl: " + out;
    }

    // A policy presenting that certificate, with its data directory and default NIC and no
    // watchdog; callers add what else they need.
    inline nlohmann::json certificatePolicy(const std::string& dir, const std::string& dataDirectory, const std::string& nic)
    {
        return nlohmann::json{
            {"security", {{"certificate", {{"certificate", "@file://" + dir + "/cert.pem"}, {"key", "@file://" + dir + "/key.pem"}}}}},
            {"dataDirectory", dataDirectory},
            {"networking", {{"defaultNic", nic}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}}};
    }

    // The host running a step file in dir: <prefix>policy.json, <prefix>identity.json,
    // dir/<prefix>tmp, <prefix>events.jsonl and <prefix>steps.txt, with the database setting of
    // the host's own environment.
    inline std::string stepsCommand(const std::string& dir, const std::string& prefix)
    {
        return "cd '" + dir + "' && env -u SONVEK_DISABLE_DATABASE ./c_host --steps " + prefix + "policy.json " + prefix +
               "identity.json '" + dir + "/" + prefix + "tmp' " + prefix + "events.jsonl " + prefix + "steps.txt 2>&1";
    }

    // Steps that create each group from dir/<id>.json, join it and wait until it is connected.
    inline std::string joinSteps(const std::string& dir, std::initializer_list<const char*> ids)
    {
        std::string s;
        for (const char* id : ids)
            s += std::string("create ") + dir + "/" + id + ".json\nwait group_created " + id + " 1 60000\njoin " + id +
                 "\nwait group_connected " + id + " 1 60000\n";
        return s;
    }

    // The host's events file, one document a line (a line that does not parse stays as a discarded
    // value).
    inline std::vector<nlohmann::json> readEvents(const std::string& fn)
    {
        std::vector<nlohmann::json> out;
        std::istringstream lines(readFileText(fn));
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty())
                out.push_back(nlohmann::json::parse(line, nullptr, false));
        return out;
    }

    // The events of one kind whose first argument is the id.
    inline std::vector<nlohmann::json> eventsOf(const std::vector<nlohmann::json>& events, const std::string& event,
                                                const std::string& id)
    {
        std::vector<nlohmann::json> out;
        for (const nlohmann::json& e : events)
            if (e.is_object() && e.value("event", "") == event && e["args"].is_array() && !e["args"].empty() &&
                e["args"][0] == id)
                out.push_back(e);
        return out;
    }

    // One line of tshark's field output split at its commas into at least the given number of
    // cells; hex bytes lose their colons.
    inline std::vector<std::string> cells(const std::string& line, size_t count)
    {
        std::vector<std::string> c;
        std::istringstream in(line);
        std::string cell;
        while (std::getline(in, cell, ','))
            c.push_back(cell);
        if (c.size() < count)
            c.resize(count);
        return c;
    }

    inline std::string withoutColons(std::string hex)
    {
        hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
        return hex;
    }

    // Two network namespaces and the veth pair between them.
    struct TwoNamespaces
    {
        NetNamespace a;
        NetNamespace b;
        std::unique_ptr<VethPair> veth;

        bool available() const { return a.ok() && b.ok(); }

        bool wire(const std::string& addressA, const std::string& addressB)
        {
            veth = std::make_unique<VethPair>(&a, addressA + "/24", &b, addressB + "/24");
            return veth->ok();
        }
    };

    // The start of a run of hosts: a temporary directory made from the template (its last six
    // characters XXXXXX) in run.dir, then the namespaces wired. False when the run cannot go on, with
    // run.skip saying why when no namespaces can be made here, run.error otherwise.
    template <class Run>
    bool startRun(Run& run, std::string tmpl, TwoNamespaces& ns, const std::string& addressA, const std::string& addressB)
    {
        if (mkdtemp(&tmpl[0]) == nullptr)
        {
            run.error = "no temporary directory";
            return false;
        }
        run.dir = tmpl;
        if (!ns.available())
        {
            run.skip = "network namespaces cannot be made here";
            return false;
        }
        if (!ns.wire(addressA, addressB))
        {
            run.error = "no veth pair";
            return false;
        }
        return true;
    }
}
