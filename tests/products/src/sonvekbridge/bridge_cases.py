#!/usr/bin/env python3
"""End-to-end cases of the sonvekbridged program, run one at a time by the test executable:
    bridge_cases.py CASE SONVEKBRIDGED HUNGSTOP_PROGRAM WORKDIR
Every run is a session of its own (setsid): a stop that hangs kills its whole process group.
Health probes, the configuration-check signal (through ctypes) and the namespace come from here.
Exit status 0 when the case holds; the reason is printed otherwise."""

import atexit
import ctypes
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from loopback_ports import free_port  # noqa: E402,F401
from process_groups import end_group, kill_group  # noqa: E402

PROGRAM = None
HUNGSTOP = None
WORK = None


def fail(msg):
    print("FAILED: " + msg)
    sys.exit(1)


def path(name):
    return os.path.join(WORK, name)


def write_config(name, doc):
    fn = path(name)
    with open(fn, "w") as f:
        if isinstance(doc, str):
            f.write(doc)
        else:
            json.dump(doc, f)
    return fn


def base_config(**extra):
    """A document that starts quickly and leaves the machine alone: no signal name shared with other
    runs, a watchdog that reports rather than aborts on a loaded machine."""
    cfg = {
        "id": "bridge-under-test",
        "configurationCheckSignalName": "",
        "internals": {"watchdog": {"enabled": True, "abortOnHang": False}},
        "enginePolicy": {},
    }
    cfg.update(extra)
    return cfg


def engine_policy(nic, **extra):
    """An engine policy the engine starts with here: its own certificate (made by openssl), a data
    directory in the work folder, the given interface, and nothing that talks beyond it."""
    if not os.path.exists(path("cert.pem")):
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                            "-days", "2", "-subj", "/CN=bridge-test", "-keyout", path("key.pem"), "-out",
                            path("cert.pem")], capture_output=True, text=True)
        if r.returncode != 0:
            fail("openssl: " + r.stderr)
    policy = {
        "security": {"certificate": {"certificate": "@file://" + path("cert.pem"), "key": "@file://" + path("key.pem")}},
        "dataDirectory": path("data"),
        "networking": {"defaultNic": nic},
        "discovery": {"ssdp": {"enabled": False}, "sap": {"enabled": False}, "cistech": {"enabled": False},
                      "corvane": {"enabled": False}, "trellisware": {"enabled": False}},
        "internals": {"watchdog": {"enabled": False}},
    }
    policy.update(extra)
    return policy


def environment(extra=None):
    e = dict(os.environ)
    for k in ("SONVEK_LOG_LEVEL", "SONVEK_LOG_SYSLOG", "SONVEK_LOG_ARGS_CLASSES"):
        e.pop(k, None)
    e["SONVEK_LOG_SYSLOG"] = "n"
    # The cases read the service's debug lines.
    e["SONVEK_LOG_LEVEL"] = "4"
    e["SONVEK_LOG_USE_COLORS"] = "n"
    e.update(extra or {})
    return e


def run(args, env=None, timeout=120, program=None):
    """One whole run to its end; (exit code, standard output, standard output and the log together)."""
    r = subprocess.run([program or PROGRAM] + args, capture_output=True, stdin=subprocess.DEVNULL,
                       env=environment(env), timeout=timeout, start_new_session=True, errors="replace", text=True)
    return r.returncode, r.stdout, r.stdout + r.stderr


# Every service and every other process a case starts: what a failing case leaves running ends with
# the script.
_daemons = []
_helpers = []


@atexit.register
def _end_started():
    for d in _daemons:
        d.end()
    for p in _helpers:
        end_helper(p)


def start_helper(args, **popen):
    """A process beside the service (a talker, a listener, a capture, a host), in a session of its own
    so that ending it ends what it started."""
    p = subprocess.Popen(args, start_new_session=True, **popen)
    _helpers.append(p)
    return p


def end_helper(p):
    """Kills a helper that still runs, with its process group."""
    kill_group(p)


class Daemon:
    def __init__(self, args, env=None, log_name="daemon.log", prefix=(), program=None, stdin=subprocess.DEVNULL,
                 cwd=None):
        self.log_path = path(log_name)
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(list(prefix) + [program or PROGRAM] + args, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=stdin, env=environment(env),
                                     start_new_session=True, cwd=cwd)
        _daemons.append(self)

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return re.sub(r"\x1b\[[0-9;]*m", "", f.read())

    def wait_for(self, needle, timeout=60.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            t = self.text()
            if (needle.search(t) if hasattr(needle, "search") else needle in t):
                return True
            if self.proc.poll() is not None:
                t = self.text()
                return bool(needle.search(t) if hasattr(needle, "search") else needle in t)
            time.sleep(0.05)
        return False

    def expect(self, needle, timeout=60.0):
        if not self.wait_for(needle, timeout):
            fail("no '%s' in the log:\n%s" % (getattr(needle, "pattern", needle), self.text()[-6000:]))

    def wait(self, timeout=60):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            fail("the daemon did not end:\n" + self.text()[-4000:])

    def kill(self):
        """Ends a service that hangs at once, with its process group."""
        kill_group(self.proc)

    def end(self):
        """Stops a service that still runs as SIGTERM does, so that it also ends the commands it runs
        (each in a process group of its own, which a kill would leave running); killed if it has not
        stopped 30 s later."""
        end_group(self.proc, self.kill)


def service_stopped(text):
    """The server's "stopped" line, then the entry's, each the service's own (not the engine's)."""
    server = re.search(r"D/BridgeServer: stopped$", text, re.M)
    return server is not None and re.search(r"D/main: stopped$", text[server.end():], re.M) is not None


def threads_of(pid):
    names = []
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


# ---- cases ----------------------------------------------------------------------------------------------

USAGE = ("usage: sonvekbridged [-id:<id>] [-cfg:<config_file>] [-kx:<kx_override_file>] [-cs:<cert_store>] "
         "[-csp:<cert_store_pwd_hex>] [-fips] [-interactive] [-loglevel:<level>] [-mrs:<max_run_secs>] [-nosyslog]")
LEVELS = "0 fatal, 1 error, 2 warning, 3 info, 4 debug"
USAGE_LEVELS = "levels of -loglevel:, -ll: and SONVEK_LOG_LEVEL: " + LEVELS


def case_command_line():
    # (arguments, environment, exit code, the last line of the output or None, a text the output
    # holds, a text it does not hold)
    long_env = "4" * 1024
    not_a_level = "sonvekbridged: %s is not a log level 0 to 4 (" + LEVELS + "); "
    table = [
        (["--version"], None, 0, "0.1.0", None),
        (["-bogus", "--version"], None, 1, USAGE_LEVELS, USAGE),
        (["--version", "-bogus"], None, 0, "0.1.0", None),
        (["-fips"], None, 1, USAGE_LEVELS, USAGE),
        (["-mrs:2147484"], None, 1, USAGE_LEVELS, USAGE),
        (["-cfg:" + "a" * 4097], None, 1, USAGE_LEVELS, USAGE),
        (["--version"], {"SONVEK_LOG_LEVEL": long_env}, 1, USAGE_LEVELS, USAGE),
        (["-nosyslog"], None, 1, None, "no configuration file - aborting"),
        # A level that is not one is named on standard error, whatever the level then lets through;
        # the reading stays a number's: a word reads as 0, only fatal lines.
        (["-nosyslog", "-loglevel:debug"], None, 1, None,
         not_a_level % "'-loglevel:debug'" + "it is read as 0 (fatal)", "loading configuration from"),
        (["-nosyslog", "-ll:7"], None, 1, None,
         not_a_level % "'-ll:7'" + "the level stays as it was", None),
        (["-nosyslog"], {"SONVEK_LOG_LEVEL": "info"}, 1, None,
         not_a_level % "SONVEK_LOG_LEVEL 'info'" + "it is read as 0 (fatal)", "loading configuration from"),
        (["-nosyslog", "-ll:3"], None, 1, None, "loading configuration from", "is not a log level"),
    ]
    for row in table:
        args, env, code, last, holds = row[:5]
        lacks = row[5] if len(row) > 5 else None
        rc, out, everything = run(args, env)
        lines = out.strip().splitlines()
        if rc != code or (last is not None and (not lines or lines[-1] != last)) or (holds and holds not in everything) \
                or (lacks and lacks in everything):
            fail("%s %s: exit %d\n%s" % (args[:2], sorted((env or {}).keys()), rc, everything[-3000:]))
    # A version run prints the version alone.
    rc, out, _ = run(["--version"])
    if out != "0.1.0\n":
        fail("--version printed %r" % out[:500])

    # A run without a readable document: the two fatal lines.
    rc, _, out = run(["-nosyslog", "-cfg:" + path("missing.json")])
    if rc != 1 or "failed to load configuration '%s'" % path("missing.json") not in out:
        fail("missing document: exit %d\n%s" % (rc, out[-3000:]))

    # An override file without "host" is refused before any server starts.
    cfg = write_config("cl.json", base_config())
    kx = write_config("kx.json", {"certificate": "", "sni": "x"})
    rc, _, out = run(["-nosyslog", "-cfg:" + cfg, "-kx:" + kx])
    if rc != 1 or "failed to load KX override file '%s'" % kx not in out or "sonvekInitialize" in out:
        fail("override without host: exit %d\n%s" % (rc, out[-3000:]))

    # Two runs, two instance ids of 32 hexadecimal digits.
    ids = []
    for _ in range(2):
        rc, out, _ = run(["-nosyslog", "-cfg:" + path("missing.json")])
        m = re.search(r"^Instance: (\S*)$", out, re.M)
        if not m or not re.fullmatch(r"[0-9a-f]{32}", m.group(1)):
            fail("instance line: %s" % out[:2000])
        ids.append(m.group(1))
    if ids[0] == ids[1]:
        fail("two runs gave one instance id %s" % ids[0])
    banner = out.splitlines()
    if banner[0] != "-" * 81 or not banner[1].startswith("Sonvek Bridge version 0.1.0 [RELEASE] for android-x86"):
        fail("banner: %s" % banner[:6])


def case_start_warnings():
    """The start sequence's warnings, each from a run that stops at the certificate store, which does not
    open: exit 1 and no engine."""
    missing_store = path("no-such-store.certstore")
    table = [
        ({"statusReport": {"enabled": True, "fileName": ""}},
         ["status reporting disable due to no file name provided"], ["intervalSecs forced"]),
        ({"statusReport": {"enabled": True, "fileName": path("r.json"), "intervalSecs": 0}},
         ["status reporting intervalSecs forced to 1 seconds"], ["status reporting disable"]),
        ({"bridgingConfigurationFileName": path("b.json"), "bridgingConfigurationFileCheckSecs": -5},
         ["setting bridgingConfigurationFileCheckSecs to 60 seconds"], ["may cause excessive I/O"]),
        ({"bridgingConfigurationFileName": path("b.json"), "bridgingConfigurationFileCheckSecs": 29},
         ["bridgingConfigurationFileCheckSecs of 29 seconds may cause excessive I/O"], ["setting bridging"]),
        ({"bridgingConfigurationFileName": path("b.json"), "bridgingConfigurationFileCheckSecs": 30},
         [], ["may cause excessive I/O", "setting bridging"]),
        ({"bridgingConfigurationFileCommand": "echo {}", "bridgingConfigurationFileCheckSecs": 0},
         [], ["may cause excessive I/O", "setting bridging"]),
        ({"internals": {"watchdog": {"enabled": False}}},
         ["watchdog has been disabled in configuration"], []),
        ({}, [], ["watchdog has been disabled", "status reporting"]),
    ]
    with open(path("b.json"), "w") as f:
        f.write('{"bridges":[],"groups":[]}')
    for i, (extra, present, absent) in enumerate(table):
        cfg = write_config("warn%d.json" % i, base_config(certStoreFileName=missing_store, **extra))
        rc, _, out = run(["-nosyslog", "-cfg:" + cfg])
        common = ["sonvekOpenCertStore() failed with error code", "stopped"]
        missing = [p for p in present + common if p not in out]
        found = [a for a in absent + ["sonvekInitialize", "onEngineStarted"] if a in out]
        if rc != 1 or missing or found:
            fail("case %d %s: exit %d, missing %s, unexpected %s\n%s" % (i, extra, rc, missing, found, out[-4000:]))


class Namespace:
    def __init__(self, tag):
        self.name = "svbd%d%s" % (os.getpid() % 100000, tag)
        self.veth = self.name + "v"
        self.peer = self.name + "p"
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
        for cmd in (["ip", "netns", "add", self.name],
                    ["ip", "link", "add", self.peer, "type", "veth", "peer", "name", self.veth],
                    ["ip", "link", "set", self.veth, "netns", self.name],
                    ["ip", "-n", self.name, "link", "set", "lo", "up"],
                    ["ip", "-n", self.name, "addr", "add", "10.91.0.2/24", "dev", self.veth],
                    ["ip", "-n", self.name, "link", "set", self.veth, "up", "multicast", "on"],
                    ["ip", "link", "set", self.peer, "up"]):
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode != 0:
                self.close()
                fail("%s: %s" % (" ".join(cmd), r.stderr))

    def prefix(self):
        return ["ip", "netns", "exec", self.name]

    def close(self):
        subprocess.run(["ip", "link", "del", self.peer], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


def probe(ns, port):
    """A health probe from inside the namespace: True when the responder accepts and closes at once."""
    code = ("import socket,sys,time\n"
            "s=socket.create_connection(('127.0.0.1',%d),timeout=10)\n"
            "t=time.time()\n"
            "d=s.recv(1)\n"
            "sys.exit(0 if d==b'' and time.time()-t<5 else 3)\n" % port)
    r = subprocess.run(ns.prefix() + [sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    return r.returncode == 0


def post_semaphore(name):
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.sem_open.restype = ctypes.c_void_p
    libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
    libc.sem_post.argtypes = [ctypes.c_void_p]
    libc.sem_close.argtypes = [ctypes.c_void_p]
    sem = libc.sem_open(name.encode(), 0)
    if sem is None or sem == ctypes.c_void_p(-1).value or sem == 0:
        fail("sem_open('%s'): errno %d" % (name, ctypes.get_errno()))
    libc.sem_post(sem)
    libc.sem_close(sem)


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "README.md")


def readme_post_command(name):
    """The README's command that posts the configuration-check signal, with name in place of the one
    it shows: what an operator would type, run as it stands."""
    with open(README) as f:
        lines = [l.strip() for l in f if "sem_post" in l and l.strip().startswith("python3 ")]
    if len(lines) != 1:
        fail("the README shows %d commands that post the signal" % len(lines))
    m = re.fullmatch(r"(python3 -c '[^']*') '[^']*'", lines[0])
    if m is None:
        fail("the README's command is not python3 -c '...' '<name>': %s" % lines[0])
    return m.group(1) + " '%s'" % name


def case_namespace_run():
    ns = Namespace("a")
    daemon = None
    try:
        port = 17000 + os.getpid() % 20000
        signal_name = "/svbd-%d-${id}" % os.getpid()
        cfg = write_config("ns.json", base_config(
            id="ns bridge",
            externalHealthCheckResponder={"listenPort": port},
            configurationCheckSignalName=signal_name,
            bridgingConfigurationFileName=path("bridging.json"),
            bridgingConfigurationFileCheckSecs=3600,
            enginePolicy=engine_policy(ns.veth, timelines={"enabled": True},
                                       audio={"enabled": False, "hardwareEnabled": True, "internalRate": 48000,
                                              "internalChannels": 2})))
        with open(path("bridging.json"), "w") as f:
            f.write('{"bridges":[],"groups":[]}')
        daemon = Daemon(["-nosyslog", "-cfg:" + cfg], env={"SONVEK_LOG_ARGS_CLASSES": "[EnginePolicy]"},
                        prefix=ns.prefix())
        daemon.expect("reached non-interactive running state")
        daemon.expect("nic: name='%s', family=2, addresses=" % ns.veth)
        daemon.expect(re.compile(r"onEngineStarted null speaker device ID is (\d+)"))
        m = re.search(r"onEngineStarted null speaker device ID is (-?\d+)", daemon.text())
        if int(m.group(1)) < 0:
            fail("no null speaker:\n" + daemon.text()[-4000:])

        # The policy the engine was given carries the forced values, whatever the document said.
        m = re.search(r"cls\[EnginePolicy\], cfg\[(.*)\]$", daemon.text(), re.M)
        if not m:
            fail("the engine's policy is not in the log:\n" + daemon.text()[-4000:])
        policy = json.loads(m.group(1))
        audio = policy["audio"]
        got = (policy["timelines"]["enabled"], audio["enabled"], audio["hardwareEnabled"], audio["internalRate"],
               audio["internalChannels"], policy["networking"]["defaultNic"])
        if got != (False, True, False, 8000, 1, ns.veth):
            fail("forced policy values: %s" % (got,))

        # Health probes: each one accepted and closed at once.
        for i in range(3):
            if not probe(ns, port):
                fail("health probe %d was not answered with an end of stream\n%s" % (i, daemon.text()[-3000:]))

        # Another process asks for a configuration check: the semaphore's name has the id in it.
        daemon.expect("configuration check semaphore name is '/svbd-%d-ns_bridge'" % os.getpid())
        # The watcher's own first look comes first; then, with an hour between checks, only the signal
        # (posted by the README's command) reads the changed document.
        daemon.expect("processBridgingConfigurationFileChange '%s'" % path("bridging.json"))
        before = daemon.text().count("processBridgingConfigurationFileChange '%s'" % path("bridging.json"))
        with open(path("bridging.json.tmp"), "w") as f:
            f.write('{"bridges":[],"groups":[]}')
        os.rename(path("bridging.json.tmp"), path("bridging.json"))
        posted = subprocess.run(["bash", "-c", readme_post_command("/svbd-%d-ns_bridge" % os.getpid())],
                                capture_output=True, text=True, timeout=60)
        if posted.returncode != 0:
            fail("the README's command failed: %s %s" % (posted.stdout, posted.stderr))
        daemon.expect("onCheckConfigurationSignalled")
        deadline = time.time() + 30
        while daemon.text().count("processBridgingConfigurationFileChange '%s'" % path("bridging.json")) <= before:
            if time.time() > deadline:
                fail("the signalled check did not read the document again\n" + daemon.text()[-3000:])
            time.sleep(0.05)

        # SIGTERM stops it; a second signal during the stop changes nothing.
        daemon.proc.send_signal(signal.SIGTERM)
        daemon.expect("stopping...")
        for again in (signal.SIGTERM, signal.SIGINT, signal.SIGINT):
            try:
                daemon.proc.send_signal(again)
            except ProcessLookupError:
                pass
        code = daemon.wait(60)
        text = daemon.text()
        if code != 0:
            fail("SIGTERM gave exit code %d\n%s" % (code, text[-4000:]))
        stopped_at = text.find("onEngineStopped")
        if stopped_at < 0:
            fail("the stop did not wait for the engine:\n" + text[-4000:])
        # The engine's shutdown does not silence the service: its own last lines follow.
        if not service_stopped(text[stopped_at:]):
            fail("the service's own stop lines are missing:\n" + text[-4000:])
        if "ERROR: killing process" in text:
            fail("the stop hung:\n" + text[-4000:])
    finally:
        if daemon is not None:
            daemon.end()
        ns.close()


def case_timed_run():
    cfg = write_config("mrs.json", base_config(enginePolicy=engine_policy("lo")))
    t0 = time.time()
    rc, _, out = run(["-nosyslog", "-cfg:" + cfg, "-mrs:2", "-interactive"])
    took = time.time() - t0
    if rc != 0 or took < 2 or "running in non-interactive mode" not in out or "sonvekbridge> " in out:
        fail("-mrs:2: exit %d after %.1fs\n%s" % (rc, took, out[-4000:]))
    # The document has no signal name: the start says so and succeeds.
    if "no configurationCheckSignalName provided - signalled change will not be supported" not in out:
        fail("no warning for the missing signal name\n" + out[-3000:])
    # An engine that had reported its start is stopped before the run ends.
    if "onEngineStarted null speaker" in out.split("stopping...")[0] and "onEngineStopped" not in out:
        fail("the timed run did not stop the engine\n" + out[-3000:])


def case_hung_stop():
    """The test double's engine never reports that it stopped: the stop monitor ends the run."""
    cfg = write_config("hung.json", base_config(enginePolicy=engine_policy("lo")))
    daemon = Daemon(["-nosyslog", "-cfg:" + cfg], log_name="hung.log", program=HUNGSTOP)
    try:
        daemon.expect("reached non-interactive running state")
        daemon.expect("onEngineStarted null speaker")
        daemon.proc.send_signal(signal.SIGTERM)
        daemon.expect("stopping...")
        t0 = time.time()
        code = daemon.wait(60)
        took = time.time() - t0
        if "ERROR: killing process due to hung shutdown" not in daemon.text():
            fail("no hung-shutdown line (exit %d):\n%s" % (code, daemon.text()[-3000:]))
        if code != -signal.SIGKILL or took < 9 or took > 30:
            fail("the hung stop ended with %d after %.1fs" % (code, took))
    finally:
        daemon.end()


def case_signals():
    """Ctrl-C or SIGTERM in every run mode stops the service: the engine stopped, "stopping..." and the
    service's own last lines in the log, the configuration-check semaphore gone from /dev/shm."""
    table = [
        (["-interactive"], signal.SIGINT, "sonvekbridge> "),
        (["-mrs:600"], signal.SIGINT, "running in non-interactive mode"),
        (["-mrs:600", "-interactive"], signal.SIGTERM, "running in non-interactive mode"),
    ]
    for i, (args, sig, running) in enumerate(table):
        name = "/svbd-%d-sig%d" % (os.getpid(), i)
        cfg = write_config("sig%d.json" % i, base_config(configurationCheckSignalName=name,
                                                         enginePolicy=engine_policy("lo")))
        daemon = Daemon(["-nosyslog", "-cfg:" + cfg] + args, log_name="sig%d.log" % i, stdin=subprocess.PIPE)
        try:
            daemon.expect("configuration check semaphore name is '%s'" % name)
            daemon.expect("onEngineStarted null speaker")
            daemon.expect(running)
            shm = "/dev/shm/sem." + name[1:]
            if not os.path.exists(shm):
                fail("%s: no %s while running" % (args, shm))
            t0 = time.time()
            daemon.proc.send_signal(sig)
            code = daemon.wait(60)
            took = time.time() - t0
            text = daemon.text()
            if code != 0 or took > 30:
                fail("%s, signal %d: exit %d after %.1fs\n%s" % (args, sig, code, took, text[-4000:]))
            at = text.find("stopping...")
            if at < 0 or "onEngineStopped" not in text[at:] or not service_stopped(text[at:]):
                fail("%s, signal %d: not a whole stop\n%s" % (args, sig, text[-4000:]))
            if os.path.exists(shm):
                fail("%s, signal %d: %s left behind" % (args, sig, shm))
        finally:
            daemon.end()


# A password of the wrong type never reaches the log. Long enough that no instance id, address or
# process id in a log holds it by chance, as a short one once did.
PASSWORD_MARKER = 31415926535


def case_config_messages():
    """What the service says about its own configuration document: each run reads one document and
    stops at a certificate store that does not open, or refuses the document."""
    store = path("none.certstore")
    missing = path("absent.json")
    table = [
        # (document or None for no file, exit code, lines the log holds; "%s" is the document's path;
        # the arguments when not just -cfg: of the document; lines the log does not hold)
        ('{"id": "m",\n "enginePolicy": {},}', 1,
         ["document '%s' refused: parse error at line 2, column 21: syntax error while parsing object key",
          "exception while loading configuration from '%s'"]),
        ('{"id": "m"}', 1,
         ["document '%s': \"(document)\" lacks the required key \"enginePolicy\"; it cannot be read"]),
        (None, 1, ["cannot read configuration file '%s': No such file or directory" % missing]),
        (json.dumps(base_config(certStoreFileName=store, statusReportz={}, statusReport={"intervalSecs": "10"},
                                certStorePasswordHex=PASSWORD_MARKER)), 1,
         ["document '%s': unknown key \"statusReportz\" ignored",
          "document '%s': \"statusReport.intervalSecs\" has the wrong type (string, expected an integer); "
          "the default applies: 60 in place of \"10\"",
          "document '%s': \"certStorePasswordHex\" has the wrong type (number, expected a string); "
          "the default applies: \"\" in place of ***",
          "sonvekOpenCertStore() failed with error code"]),
        # A number its setting cannot take as written refuses the document, each by its path: no
        # default, cut or wrapped value runs in its place.
        (json.dumps(base_config(certStoreFileName=store, mode=7, bridgingConfigurationFileCheckSecs=2.5,
                                statusReportz={})), 1,
         ["document '%s' refused: \"bridgingConfigurationFileCheckSecs\" is not a whole number: 2.5; "
          "\"mode\" is out of range (0 to 3): 7",
          "document '%s': unknown key \"statusReportz\" ignored",
          "failed to load configuration '%s'"], None, ["sonvekInitialize", "the default is kept"]),
    ]
    table += [
        (json.dumps(base_config(certStoreFileName=store, externalHealthCheckResponder={"listenPort": port})), 1,
         ["document '%%s' refused: \"externalHealthCheckResponder.listenPort\" %s" % why,
          "failed to load configuration '%s'"], None, ["sonvekInitialize"])
        for port, why in ((70000, "is out of range (0 to 65535): 70000"), (-1, "is out of range (0 to 65535): -1"),
                          (300060, "is out of range (0 to 65535): 300060"), (30006.5, "is not a whole number: 30006.5"))
    ]
    table += [
        # A file setting names a file: a path, "@file://" and a path, or "@" and a path; any other
        # reference is refused at start, naming the setting, and nothing is run.
        (json.dumps(base_config(certStoreFileName=store, bridgingConfigurationFileName="@certstore://bridging")), 1,
         ["document '%s': \"bridgingConfigurationFileName\" cannot be used: '@certstore://bridging' names no file",
          "failed to load configuration '%s'"], None, ["sonvekInitialize", "ContentWatcher"]),
        (json.dumps(base_config(certStoreFileName=store, statusReport={"fileName": "@https://example.org/r"})), 1,
         ["document '%s': \"statusReport.fileName\" cannot be used: '@https://example.org/r' names no file",
          "failed to load configuration '%s'"], None, ["sonvekInitialize"]),
    ]
    # The relay override file: one that cannot be read, one without its "host", one with a misspelt key.
    base = write_config("msgkx.json", base_config(certStoreFileName=store))
    nohost = write_config("kx1.json", {"hots": {"address": "relay.example"}})
    misspelt = write_config("kx2.json", {"host": {"address": "relay.example", "port": 7443}, "verifyPeers": True})
    wrapped = write_config("kx3.json", {"host": {"address": "relay.example", "port": 70000}})
    table += [
        # A file that is not there has one reason, the system's.
        (None, 1, ["cannot read KX override file '%s': No such file or directory" % missing,
                   "failed to load KX override file '%s'" % missing], ["-cfg:" + base, "-kx:" + missing],
         ["the document is empty", "document '%s'" % missing]),
        (None, 1, ["document '%s': \"(document)\" lacks the required key \"host\"; it cannot be read" % nohost,
                   "failed to load KX override file '%s'" % nohost], ["-cfg:" + base, "-kx:" + nohost]),
        (None, 1, ["document '%s': unknown key \"verifyPeers\" ignored" % misspelt,
                   "sonvekOpenCertStore() failed with error code"], ["-cfg:" + base, "-kx:" + misspelt]),
        (None, 1, ["document '%s' refused: \"host.port\" is out of range (0 to 65535): 70000" % wrapped,
                   "failed to load KX override file '%s'" % wrapped], ["-cfg:" + base, "-kx:" + wrapped],
         ["sonvekInitialize"]),
    ]
    for i, row in enumerate(table):
        doc, code, lines = row[:3]
        args = row[3] if len(row) > 3 and row[3] else None
        unwanted = row[4] if len(row) > 4 else []
        fn = write_config("msg%d.json" % i, doc) if doc is not None else missing
        rc, _, out = run(["-nosyslog"] + (args or ["-cfg:" + fn]))
        absent = [l for l in lines if (l % fn if "%s" in l else l) not in out]
        present = [l for l in unwanted if l in out]
        if rc != code or absent or present or str(PASSWORD_MARKER) in out:
            fail("document %d: exit %d, missing %s, unexpected %s, password logged: %s\n%s"
                 % (i, rc, absent, present, str(PASSWORD_MARKER) in out, out[-4000:]))


def line_with(text, needle):
    """The whole log line holding needle, or None."""
    at = text.find(needle)
    if at < 0:
        return None
    start = text.rfind("\n", 0, at) + 1
    end = text.find("\n", at)
    return text[start:end if end >= 0 else len(text)]


def write_atomically(fn, text):
    with open(fn + ".tmp", "w") as f:
        f.write(text)
    os.rename(fn + ".tmp", fn)


def case_bridging_messages():
    """What the service says about its bridging document, and what it keeps: a table of documents, each
    written to the file and signalled to one running service that also looks at the file every
    second. The service runs from "/", as a service manager starts it; its bridging file is named by
    "@" and its status report by "@file://", each relative: both are beside the configuration. Each
    change is read once, whether the signal or the look finds it first; a missing file is one error."""
    doc = path("bridging.json")
    name = "/svbd-%d-msg" % os.getpid()
    cfg = write_config("bm.json", base_config(mode=1, configurationCheckSignalName=name,
                                              bridgingConfigurationFileName="@bridging.json",
                                              bridgingConfigurationFileCheckSecs=1,
                                              statusReport={"enabled": True, "fileName": "@file://status-${id}.json",
                                                            "intervalSecs": 1},
                                              enginePolicy=engine_policy("lo")))
    write_atomically(doc, "{}")

    def group(gid, name, n, **extra):
        g = {"id": gid, "name": name, "type": 1, "txAudio": {"encoder": 1, "framingMs": 20},
             "rx": {"address": "239.95.0.%d" % n, "port": 38000 + 2 * n},
             "tx": {"address": "239.95.0.%d" % n, "port": 38000 + 2 * n}}
        g.update(extra)
        return g

    b1 = {"id": "B1", "name": "east-west", "groups": ["G1", "G2"]}
    g1, g2 = group("G1", "east", 1), group("G2", "west", 2)
    good = json.dumps({"bridges": [b1], "groups": [g1, g2]})
    misspelt = json.dumps({"bridgez": [], "groups": [group("G1", "east", 1, kestrix=[])]})
    refused = "bridging document '%s' refused, the bridges and groups stay as they are: "
    # B1 must stay as it is: nothing deleted, made, refused by the engine or warned about wrongly, and
    # nothing fatal said.
    untouched = ["deleting", "creating", "onBridgeDeleted", "onBridgeCreateFailed", "onGroupCreateFailed", "ignored",
                 " F/"]

    def live(bridge=None, groups=None):
        return json.dumps({"bridges": [bridge or b1], "groups": groups or [g1, g2]})

    bound = 16 * 1024 * 1024
    table = [
        # (what, document text or a callable that makes the file; lines the log holds since, "%s" the
        # path; how often the file is read; lines the log does not hold since)
        ("not JSON", '{\n  "bridges": [,]\n}',
         ["loadBridgingConfigurationFromJson cannot deserialize json from '%s': parse error at line 2, column 15: "],
         1, []),
        # A misspelt key beside the lists is warned of; one in an entry refuses the document, since
        # the entry would be made with defaults in place of what was meant. Each is said at every read.
        ("misspelt keys", misspelt,
         ["document '%s': unknown key \"bridgez\" ignored", refused + "unknown key \"groups[0].kestrix\""], 1, []),
        ("the same written again", misspelt,
         ["document '%s': unknown key \"bridgez\" ignored", refused + "unknown key \"groups[0].kestrix\""], 1, []),
        ("a group without its type", json.dumps({"groups": [{"id": "G1"}]}),
         [refused + "\"groups[0]\" lacks the required key \"type\""], 1, ["unknown key"]),
        ("no file", lambda: os.remove(doc), [], 0, []),
        ("a directory", lambda: os.mkdir(doc),
         ["could not read bridging configuration from '%s' err=21 (Is a directory)"], 1, []),
        ("beyond the bound", lambda: (os.rmdir(doc), write_atomically(doc, " " * bound + "{}")),
         ["bridging configuration '%%s' is %d bytes, more than bridgingConfigurationFileMaxBytes (%d); "
          "the bridges and groups stay as they are" % (bound + 2, bound)], 1, []),
        ("more groups than a document may list",
         json.dumps({"groups": [{"id": "g%d" % n, "type": 1} for n in range(4097)]}),
         [refused + "\"groups\" lists 4097 entries, more than bridgingConfigurationFileMaxEntries (4096)"], 1, []),
        ("just large: taken, and made", " " * (3 * 1024 * 1024) + good,
         ["checkOnBridges creating bridge B1 (east-west)", "checkOnGroups creating group G1 (east)",
          "checkOnGroups creating group G2 (west)"], 1, []),
        # Entries that cannot be read whole, with B1 live: refused, naming the entry, and B1 stays.
        ("a bridge's groups as one text", live(dict(b1, groups="G1,G2")),
         [refused + "\"bridges[0].groups\" has the wrong type (string, expected an array)"], 1, untouched),
        ("a bridge's groups holding a number", live(dict(b1, groups=["G1", 2])),
         [refused + "\"bridges[0].groups\" holds an element that is not a string"], 1, untouched),
        ("a bridge that is no object", json.dumps({"bridges": ["B1"], "groups": [g1, g2]}),
         [refused + "\"bridges[0]\" has the wrong type (string, expected an object)"], 1, untouched),
        ("values of the wrong type",
         live(dict(b1, enabled="yes"), [g1, dict(g2, rx={"address": "239.95.0.2", "port": "38004"})]),
         [refused + "\"bridges[0].enabled\" has the wrong type (string, expected true or false); "
          "\"groups[1].rx.port\" has the wrong type (string, expected an integer)"], 1, untouched),
        ("a group's type as a word", live(None, [g1, dict(g2, type="audio")]),
         [refused + "\"groups[1].type\" has the wrong type (string, expected a number)"], 1, untouched),
        # One slip in a live entry: refused whole, naming the entry, with B1, G1 and G2 left running.
        ("the bridge's \"group\" for \"groups\"", live({"id": "B1", "name": "east-west", "group": ["G1", "G2"]}),
         [refused + "unknown key \"bridges[0].group\""], 1, untouched, 1),
        ("G2's \"txAudo\" for \"txAudio\"",
         live(None, [g1, {("txAudo" if k == "txAudio" else k): v for k, v in g2.items()}]),
         [refused + "unknown key \"groups[1].txAudo\""], 1, untouched, 1),
        ("the bridge naming G5, which the file lacks", live(dict(b1, groups=["G1", "G5"])),
         [refused + "\"bridges[0].groups[1]\" names 'G5', which no entry of \"groups\" has"], 1, untouched, 1),
        ("a second bridge B1 over G1 alone", json.dumps({"bridges": [b1, dict(b1, name="copy", groups=["G1"])],
                                                        "groups": [g1, g2]}),
         [refused + "\"bridges[0]\" and \"bridges[1]\" both have the id 'B1'"], 1, untouched, 1),
        ("a second group G2 on another port", live(None, [g1, g2, group("G2", "west", 9)]),
         [refused + "\"groups[1]\" and \"groups[2]\" both have the id 'G2'"], 1, untouched, 1),
        ("an encoder the engine does not support", live(None, [g1, dict(g2, txAudio={"encoder": 99, "framingMs": 20})]),
         [refused + "\"groups[1]\" (G2) would be refused by the engine: createGroup/failed configuration: group 'G2': "
          "encoder 99 is not supported on this platform"], 1, untouched, 1),
        ("a type the mode does not take", live(None, [g1, dict(g2, type=99)]),
         ["system mode is audio but group 'G2' is not of type 1 (gtAudio): it is of type 99"], 1, untouched, 1),
    ] + [
        # Wrapped, 70000 would bind port 4464, -1 65535, 300060 37916; cut, 30006.5 would be 30006.
        ("G2's port as %s" % port, live(None, [g1, dict(g2, rx={"address": "239.95.0.2", "port": port})]),
         [refused + "\"groups[1].rx.port\" " + why], 1, untouched, 1)
        for port, why in ((70000, "is out of range (0 to 65535): 70000"), (-1, "is out of range (0 to 65535): -1"),
                          (300060, "is out of range (0 to 65535): 300060"), (30006.5, "is not a whole number: 30006.5"))
    ] + [
        ("B1 again, as it was", good,
         ["processBridgingConfiguration nothing to do for bridge B1",
          "processBridgingConfiguration nothing to do for group G1",
          "processBridgingConfiguration nothing to do for group G2"], 1, untouched),
        ("empty: everything goes", "{}",
         ["checkOnBridges deleting unused bridge B1 (east-west)", "checkOnGroups deleting unused group G1 (east)",
          "checkOnGroups deleting unused group G2 (west)"], 1, []),
    ]
    daemon = Daemon(["-nosyslog", "-cfg:" + cfg], log_name="bm.log", cwd="/")
    read = "processBridgingConfigurationFileChange '%s'" % doc
    report = path("status-bridge-under-test.json")
    try:
        daemon.expect("reached non-interactive running state")
        daemon.expect("checkOnBridges")
        daemon.expect(read)
        deadline = time.time() + 30
        while not os.path.exists(report) and time.time() < deadline:
            time.sleep(0.1)
        if not os.path.exists(report) or os.path.exists("/status-bridge-under-test.json"):
            fail("the status report is not beside the configuration")
        for row in table:
            what, text, lines, reads, unwanted = row[:5]
            errors = row[5] if len(row) > 5 else None
            mark = len(daemon.text())
            if callable(text):
                text()
            else:
                write_atomically(doc, text)
            post_semaphore(name)
            want = [l % doc if "%s" in l else l for l in lines]
            deadline = time.time() + 60
            while any(w not in daemon.text()[mark:] for w in want):
                if time.time() > deadline or daemon.proc.poll() is not None:
                    fail("%s: missing %s\n%s" % (what, [w for w in want if w not in daemon.text()[mark:]],
                                                 daemon.text()[mark:][-5000:]))
                time.sleep(0.05)
            # Long enough for the look of every second to have come at least twice; for a refused slip,
            # long enough for a pass it wrongly caused to show (the other rows watch the reads).
            time.sleep(2.5 if errors is None else 0.8)
            since = daemon.text()[mark:]
            if since.count(read) != reads:
                fail("%s: the file was read %d times, not %d\n%s" % (what, since.count(read), reads, since[-5000:]))
            found = [u for u in unwanted if u in since]
            if found:
                fail("%s: %s in the log\n%s" % (what, found, since[-5000:]))
            # One refusal, naming the entry, is all that is said against the document.
            said = [l for l in since.splitlines() if re.search(r" [EF]/", l)]
            if errors is not None and len(said) != errors:
                fail("%s: %d error lines, not %d: %s" % (what, len(said), errors, said))
            # The document was read on the watcher's thread, not on the main queue.
            line = line_with(since, read)
            if line is not None and "bridgeSrvMainQ" in line:
                fail("%s: the document was read on the main queue: %s" % (what, line))
            if what == "no file":
                said = [l for l in since.splitlines() if doc in l and re.search(r" [FEW]/", l)]
                if len(said) != 1 or " E/" not in said[0] or "No such file or directory" not in said[0]:
                    fail("a missing file is not said once, as an error: %s" % said)
        t = daemon.text()
        # Made and removed, each said at info level.
        for needle in ("creating bridge B1 (east-west)", "deleting unused group G2 (west)"):
            line = line_with(t, needle)
            if line is None or " I/BridgeServer: " not in line:
                fail("not at info level: %s" % line)
        # No file name was taken for a command, and nothing about the file is fatal.
        for line in t.splitlines():
            if "@file://" in line or (doc in line and " F/" in line):
                fail("a line that runs or reads the reference, or is fatal: %s" % line)
        daemon.proc.send_signal(signal.SIGTERM)
        if daemon.wait(60) != 0:
            fail("the service did not stop cleanly:\n" + daemon.text()[-4000:])
    finally:
        daemon.end()


def main():
    global PROGRAM, HUNGSTOP, WORK
    case, PROGRAM, HUNGSTOP, WORK = sys.argv[1:5]
    globals()["case_" + case]()
    print("case %s holds" % case)


if __name__ == "__main__":
    main()
