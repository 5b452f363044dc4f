#pragma once

#include "NetTestSupport.h"

#include <sys/types.h>

#include <string>

// A tshark capture on one interface of a named namespace, running while the object lives. tshark
// writes what it saw in batches, so probe datagrams (to port PROBE_PORT of probeTo, sent from inside
// the namespace and left out of the results) mark its start and end: it counts as started once the
// first is in the file, and everything sent before the last is in the file once the last is. The
// filter must let the probes through.
class PacketCapture
{
public:
    static constexpr int PROBE_PORT = 9;

    PacketCapture(const NetNamespace& ns, const std::string& iface, const std::string& filter,
                  const std::string& probeTo);
    ~PacketCapture();
    PacketCapture(const PacketCapture&) = delete;
    PacketCapture& operator=(const PacketCapture&) = delete;

    bool started() const { return _started; }

    // Ends the capture and returns the given tshark fields ("-e ip.ttl -e ...") of every packet but
    // the probes, one line each, separated by commas.
    std::string fields(const std::string& fieldArgs);

private:
    bool probeUntilCaptured(const std::string& marker);
    void finish();

    const NetNamespace& _ns;
    std::string _probeTo;
    std::string _dir;
    std::string _file;
    pid_t _pid = -1;
    bool _started = false;
};
