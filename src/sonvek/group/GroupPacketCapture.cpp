/*
 * Records the packets a group receives and sends, one pcap file for each direction. open() derives
 * the directory from the engine's data directory and the group id, checks the name before touching
 * the disk and the directory after creating it, then opens each enabled direction through
 * openCapper. A direction that cannot be opened stays null, so its write method does nothing and
 * the group's traffic goes on without a capture. close() finishes both files and clears the
 * pointers, after which open() can start afresh.
 */
#include "GroupPacketCapture.h"

#include "GroupContext.h"
#include "IGroupEngine.h"
#include "Log.h"
#include "PCapper.h"
#include "QueueAssert.h"
#include "UtilsFiles.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    const char* TAG = "Group";

    // A group id or file prefix may come from the network (discovered groups): it becomes a path
    // part only when it cannot leave the capture directory or hide in it.
    bool isSafePathPart(const std::string& s, bool allowEmpty)
    {
        // An empty prefix still gives a usable file name, but an empty group id would put the
        // files straight into the shared "capture" directory, so the caller decides.
        if (s.empty())
        {
            return allowEmpty;
        }
        // Two dots are refused anywhere, not just as a whole part: "a.b" passes, "a..b" and ".a"
        // do not.
        if (s[0] == '.' || s.find("..") != std::string::npos)
        {
            return false;
        }
        // The unsigned type matters: bytes from 0x80 up, as in UTF-8 names, would be negative in a
        // signed char and fail the control character test.
        for (unsigned char c : s)
        {
            if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            {
                return false;
            }
        }
        return true;
    }

    // The directory must be ours and real: a link planted in its place would move the capture.
    bool isPlainDirectory(const std::string& dir)
    {
        struct stat st;
        // lstat reports on a link itself instead of following it, so a link to a directory fails
        // S_ISDIR.
        return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    }

    // An existing entry under the capture name that is not a plain file (a link, a fifo) is refused.
    bool mayWriteFile(const std::string& path)
    {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
        {
            // A missing file is the normal first capture. After another error nothing is known
            // about the entry, so it counts as refused.
            return errno == ENOENT;
        }
        return S_ISREG(st.st_mode);
    }
}

GroupPacketCapture::GroupPacketCapture(GroupContext& ctx) : _ctx(ctx)
{
}

GroupPacketCapture::~GroupPacketCapture()
{
    close();
}

std::unique_ptr<PCapper> GroupPacketCapture::openCapper(const std::string& dir, const std::string& prefix,
                                                        const char* direction, uint32_t maxMb)
{
    // The prefix brings its own separator: "a_" with "rx" gives "a_rx.pcap".
    const std::string path = dir + "/" + prefix + direction + ".pcap";
    if (!isSafePathPart(prefix, true) || !mayWriteFile(path))
    {
        LOG_E(TAG, "cannot open %s packet capture file '%s'", direction, path.c_str());
        return nullptr;
    }
    std::unique_ptr<PCapper> capper(new PCapper());
    if (!capper->open(path.c_str(), true, maxMb))
    {
        LOG_E(TAG, "cannot open %s packet capture file '%s'", direction, path.c_str());
        capper->close();
        return nullptr;
    }
    LOG_I(TAG, "{%p} capturing %s to '%s'", _ctx.group(), direction, path.c_str());
    return capper;
}

void GroupPacketCapture::open()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    const ConfigurationObjects::Group& cfg = _ctx.configuration();
    const bool rx = cfg.rxCapture.enabled;
    const bool tx = cfg.txCapture.enabled;
    if (!rx && !tx)
    {
        return;
    }

    const std::string& dataDir = _ctx.engine()->getEnginePolicy()->dataDirectory;
    // An empty data directory would make the path start at the file system root.
    if (dataDir.empty() || !isSafePathPart(_ctx.id(), false))
    {
        LOG_E(TAG, "{%p} capture refused: group id '%s' cannot name a capture directory", _ctx.group(), _ctx.id().c_str());
        return;
    }

    const std::string dir = dataDir + "/" + "capture" + "/" + _ctx.id();
    if (!Utils::makePath(dir.c_str(), 0700) || !isPlainDirectory(dir))
    {
        LOG_E(TAG, "{%p} capture refused: '%s' is not a usable directory", _ctx.group(), dir.c_str());
        return;
    }

    // A capture already running is kept when open() is called again, while a direction that failed
    // before gets another try.
    if (rx && _rxCapper == nullptr)
    {
        _rxCapper = openCapper(dir, cfg.rxCapture.filePrefix, "rx", cfg.rxCapture.maxMb);
    }
    if (tx && _txCapper == nullptr)
    {
        _txCapper = openCapper(dir, cfg.txCapture.filePrefix, "tx", cfg.txCapture.maxMb);
    }
}

void GroupPacketCapture::close()
{
    // Resetting after closing makes a second call harmless, such as the destructor's after an
    // explicit close().
    if (_rxCapper != nullptr)
    {
        _rxCapper->close();
        _rxCapper.reset();
    }
    if (_txCapper != nullptr)
    {
        _txCapper->close();
        _txCapper.reset();
    }
}

void GroupPacketCapture::writeRx(const uint8_t* bytes, size_t size)
{
    if (_rxCapper != nullptr)
    {
        _rxCapper->writeRecord(bytes, static_cast<uint32_t>(size));
    }
}

void GroupPacketCapture::writeTx(const uint8_t* bytes, size_t size)
{
    if (_txCapper != nullptr)
    {
        _txCapper->writeRecord(bytes, static_cast<uint32_t>(size));
    }
}
