"""Checks an engine status report file: compact JSON, members in key order at every level, the
members and their JSON types, and tsNext - ts against the interval. Usage: FILE INTERVAL_SECS."""
import json
import sys

POOL_INTS = ["maxPooledBytes", "maxActiveObjects", "allocations", "releases", "cacheHits", "cacheMisses",
             "allocationDenials", "pooledObjects", "pooledBytes", "activeObjects"]
POOL_FLOATS = ["hitPercentage", "missPercentage", "denialPercentage"]
QUEUE_INTS = ["lowPriorityQueueDepth", "lowPriorityQueueMaxDepth", "lowPriorityQueueFailures",
              "normalPriorityQueueDepth", "normalPriorityQueueMaxDepth", "normalPriorityQueueFailures",
              "wakeUps", "spuriousWakeups", "minExecNanos", "maxExecNanos", "avgExecNanos"]
PROCESSOR_INTS = ["maxActiveObjects", "activeObjects", "allocationsAllowed", "allocationsDenied"]


def fail(msg):
    print(msg)
    sys.exit(1)


def pairs_in_order(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys):
        fail("members out of key order: %s" % keys)
    return dict(pairs)


def expect_members(obj, ints, floats, where):
    if sorted(obj.keys()) != sorted(ints + floats):
        fail("%s has members %s" % (where, sorted(obj.keys())))
    for k in ints:
        if type(obj[k]) is not int or obj[k] < 0:
            fail("%s.%s is not an unsigned integer: %r" % (where, k, obj[k]))
    for k in floats:
        if type(obj[k]) is not float:
            fail("%s.%s is not a floating-point number: %r" % (where, k, obj[k]))


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    interval = int(sys.argv[2])
    if "\n" in text or ": " in text or ", " in text:
        fail("not compact: %r" % text)
    doc = json.loads(text, object_pairs_hook=pairs_in_order)
    top = ["memory", "nodeId", "systemCpuLoad", "taskQueues", "ts", "tsNext", "uptime", "version"]
    if list(doc.keys()) != top:
        fail("top level: %s" % list(doc.keys()))
    if not isinstance(doc["nodeId"], str) or len(doc["nodeId"]) != 38:
        fail("nodeId: %r" % doc["nodeId"])
    if doc["version"] != "1.255.9095":
        fail("version: %r" % doc["version"])
    for k in ["ts", "tsNext", "uptime"]:
        if type(doc[k]) is not int or doc[k] < 0:
            fail("%s: %r" % (k, doc[k]))
    if doc["tsNext"] - doc["ts"] not in (interval, interval + 1):
        fail("tsNext - ts = %d" % (doc["tsNext"] - doc["ts"]))
    if type(doc["systemCpuLoad"]) is not float:
        fail("systemCpuLoad: %r" % doc["systemCpuLoad"])
    if list(doc["taskQueues"].keys()) != ["main"]:
        fail("taskQueues: %s" % list(doc["taskQueues"].keys()))
    expect_members(doc["taskQueues"]["main"], QUEUE_INTS, [], "taskQueues.main")
    mem = doc["memory"]
    pools = ["blobPacketPool", "inboundPacketBufferPool", "inputAudioBufferPool", "rtpPacketPool"]
    if list(mem.keys()) != sorted(pools + ["rtpProcessors"]):
        fail("memory: %s" % list(mem.keys()))
    expect_members(mem["rtpProcessors"], PROCESSOR_INTS, [], "memory.rtpProcessors")
    for p in pools:
        expect_members(mem[p], POOL_INTS, POOL_FLOATS, "memory." + p)
    rtp = mem["rtpPacketPool"]
    if rtp["allocations"] != 0 or any(rtp[k] != 0.0 for k in POOL_FLOATS):
        fail("a pool that never allocated: %r" % rtp)
    print("ok")


main()
