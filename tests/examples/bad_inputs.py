#!/usr/bin/env python3
"""What a new user's mistakes get from kestrixd and sonvek-talk: each refusal names its cause, and
help and version print only what they are asked and write no file.

Usage: bad_inputs.py KESTRIXD SONVEK_TALK EXAMPLES_DIR WORKDIR
One row per mistake; every program runs in a folder, HOME, XDG_STATE_HOME and TMPDIR of its own,
which a row that asks for help or the version must leave empty. The identities come from the
example's own make-identity.sh. Exit status 0 when every row holds; the failed rows are printed."""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
from loopback_ports import free_port  # noqa: E402

KESTRIXD, TALK, EXAMPLES, WORK = sys.argv[1:5]
HARD = int(subprocess.run("ulimit -Hn", shell=True, capture_output=True, text=True).stdout.strip() or "4096")


def path(*parts):
    return os.path.join(WORK, *parts)


def write(name, text):
    with open(path(name), "w") as f:
        f.write(text)
    return path(name)


def relay_config(name, **over):
    cfg = {"id": "bad-inputs", "listenPort": free_port(), "ipFamily": 4, "ioPools": 1,
           "certificate": {"certificate": "@file://" + path("relay.crt"), "key": "@file://" + path("relay.key")},
           "tls": {"verifyPeers": True, "caCertificates": ["@file://" + path("ca.crt")]},
           "udpStreaming": {"enabled": False}, "watchdog": {"enabled": False},
           "configurationCheckSignalName": "", "limits": {"denyNewConnectionCpuThreshold": 1000}}
    for k, v in over.items():
        if isinstance(v, dict):
            cfg[k].update(v)
        else:
            cfg[k] = v
    return write(name, json.dumps(cfg))


def policy(name, **security):
    p = json.load(open(os.path.join(EXAMPLES, "policy.json")))
    p["security"]["certificate"]["certificate"] = "@file://" + path("sonvek-talk.crt")
    p["security"]["certificate"]["key"] = "@file://" + path("sonvek-talk.key")
    p["security"]["caCertificates"] = ["@file://" + path("ca.crt")]
    p["networking"]["defaultNic"] = "lo"
    for k, v in security.items():
        if k == "caCertificates":
            p["security"][k] = v
        else:
            p["security"]["certificate"][k] = v
    return write(name, json.dumps(p))


def setup():
    os.makedirs(WORK, exist_ok=True)
    for who in ([], ["relay", "127.0.0.1"]):
        r = subprocess.run(["sh", os.path.join(EXAMPLES, "make-identity.sh")] + who, cwd=WORK,
                           capture_output=True, text=True)
        if r.returncode != 0:
            print("make-identity.sh failed:\n" + r.stdout + r.stderr)
            sys.exit(1)
    write("not-json.json", '{\n  "security": {\n    "certificate": ,\n  }\n}\n')
    # A group the engine refuses at once: the run ends as soon as its seconds (0) are over.
    write("group.json", "{}")
    write("group-not-json.json", '{\n  "id": "g1",\n  "type": 1,,\n  "name": "g"\n}\n')
    write("group-empty.json", "")
    # A relay that is not there: every dial is refused.
    write("group-no-relay.json", json.dumps({"id": "g2", "type": 1, "kestrixs": [
        {"host": {"address": "127.0.0.1", "port": free_port()}}], "rx": {"address": "239.42.0.2", "port": 42002},
        "tx": {"address": "239.42.0.2", "port": 42002}, "txAudio": {"encoder": 1, "framingMs": 20},
        "audio": {"enabled": True, "inputHardwareId": "sonvek-talk-mic", "outputHardwareId": "sonvek-talk-speaker"}}))


def run(row, args):
    """Runs one row's program in fresh folders; its exit code, output (both streams) and whether
    the folders stayed empty."""
    home = path("rows", row)
    shutil.rmtree(home, ignore_errors=True)
    dirs = {d: os.path.join(home, d) for d in ("cwd", "home", "state", "tmp")}
    for d in dirs.values():
        os.makedirs(d)
    env = dict(os.environ, HOME=dirs["home"], XDG_STATE_HOME=dirs["state"], TMPDIR=dirs["tmp"],
               SONVEK_LOG_SYSLOG="n")
    env.pop("SONVEK_LOG_LEVEL", None)
    # A soft descriptor limit below the hard one: a program that raises it says so.
    prefix = ["prlimit", "--nofile=%d:%d" % (min(1024, HARD), HARD)]
    try:
        r = subprocess.run(prefix + args, cwd=dirs["cwd"], env=env, capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        rc, out, err = r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired as e:
        # A program that should have answered at once and runs on instead: killed, its row fails.
        rc, out, err = -1, (e.stdout or b"").decode(errors="replace"), "(still running after 60 s)"
    written = [os.path.join(root, f)[len(home) + 1:] for d in dirs.values() for root, subs, files in os.walk(d)
               for f in files + subs]
    return rc, out, err, written


USAGE_KX = ("usage: kestrixd [-id:<id>] [-cfg:<config_file>] [-cs:<cert_store>] [-csp:<cert_store_pwd_hex>] "
            "[-fips] [-interactive] [-loglevel:<level>] [-mrs:<max_run_secs>] [-nosyslog]\n")


def main():
    setup()
    usage_kx = "usage: kestrixd [-id:<id>]"
    usage_talk = "usage: " + TALK + " <policy.json> <group.json>"
    levels = "give one of fatal (0), error (1), warning (2), info (3), debug (4)"
    missing = "No such file or directory"
    rows = [
        # name, argv, exit code, texts the output must hold, texts it must not, the whole standard
        # output (None: not checked; a row with it must also leave standard error empty), and whether
        # the row must write nothing
        ("kestrixd: certificate file missing",
         [KESTRIXD, "-cfg:" + relay_config("no-cert.json", certificate={"certificate": "@file://" + path("gone.crt")}),
          "-nosyslog"],
         1, ["cannot read certificate or key file '%s': %s" % (path("gone.crt"), missing)], [], None, False),
        ("kestrixd: key file missing",
         [KESTRIXD, "-cfg:" + relay_config("no-key.json", certificate={"key": "@file://" + path("gone.key")}),
          "-nosyslog"],
         1, ["cannot read certificate or key file '%s': %s" % (path("gone.key"), missing)], [], None, False),
        ("kestrixd: CA file missing",
         [KESTRIXD, "-cfg:" + relay_config("no-ca.json", tls={"caCertificates": ["@file://" + path("gone-ca.crt")]}),
          "-nosyslog", "-mrs:1"],
         0, ["cannot read certificate or key file '%s': %s" % (path("gone-ca.crt"), missing),
             "failed to load ca certificate(s) '@file://%s'" % path("gone-ca.crt")], [], None, False),
        ("kestrixd: configuration that is not JSON",
         [KESTRIXD, "-cfg:" + path("not-json.json"), "-nosyslog"],
         1, ["'%s' refused: parse error at line 3, column 20" % path("not-json.json")], [], None, False),
        ("kestrixd: unknown option",
         [KESTRIXD, "-sned", "-nosyslog"],
         1, ["kestrixd: unknown option '-sned'", usage_kx], ["open file limit"], None, True),
        ("kestrixd: unknown level",
         [KESTRIXD, "-loglevel:infoo"],
         1, ["kestrixd: unknown log level 'infoo' in '-loglevel:infoo': " + levels, usage_kx], [], None, True),
        ("kestrixd: a level by name",
         [KESTRIXD, "-cfg:" + path("nowhere.json"), "-ll:error", "-nosyslog"],
         # A debug line's level mark follows its thread's name; a bare "D/" is also in any path whose
         # folder name ends in a D (a mktemp folder's random name may).
         1, ["failed to load configuration"], ["loading configuration from", "] D/"], None, False),
        ("kestrixd: help",
         [KESTRIXD, "-h"], 0, [], [], USAGE_KX, True),
        ("kestrixd: version",
         [KESTRIXD, "--version", "-sned"], 0, [], [], "0.1.0\n", True),
        ("sonvek-talk: certificate file missing",
         [TALK, policy("p-cert.json", certificate="@file://" + path("gone.crt")), path("group.json"), "--seconds", "0"],
         0, ["security.certificate.certificate cannot be used: cannot read '%s': %s" % (path("gone.crt"), missing)],
         ["library teardown"], None, False),
        ("sonvek-talk: key file missing",
         [TALK, policy("p-key.json", key="@file://" + path("gone.key")), path("group.json"), "--seconds", "0"],
         0, ["security.certificate.key cannot be used: cannot read '%s': %s" % (path("gone.key"), missing)],
         ["library teardown"], None, False),
        ("sonvek-talk: CA file missing",
         [TALK, policy("p-ca.json", caCertificates=["@file://" + path("gone-ca.crt")]), path("group.json"),
          "--seconds", "0"],
         0, ["security.caCertificates[0] cannot be used: cannot read '%s': %s" % (path("gone-ca.crt"), missing)],
         ["library teardown"], None, False),
        ("sonvek-talk: policy that is not JSON",
         [TALK, path("not-json.json"), path("group.json")],
         1, ["parse error at line 3, column 20", "sonvekInitialize refused '%s' (-1)" % path("not-json.json")],
         ["security.certificate of the policy readable", "library teardown"], None, True),
        ("sonvek-talk: group file that is not JSON",
         [TALK, policy("p-group.json"), path("group-not-json.json"), "--seconds", "0"],
         0, ["sonvek-talk: the group file '%s' is not JSON: parse error at line 3, column 13" % path("group-not-json.json")],
         ["see the events above", "library teardown"], None, False),
        ("sonvek-talk: group file that is empty",
         [TALK, policy("p-group-empty.json"), path("group-empty.json"), "--seconds", "0"],
         0, ["sonvek-talk: the group file '%s' is empty" % path("group-empty.json")],
         ["see the events above", "library teardown"], None, False),
        ("sonvek-talk: relay that refuses the link",
         [TALK, policy("p-no-relay.json"), path("group-no-relay.json"), "--seconds", "0"],
         0, ["(reason 6: the TCP connect failed)", "did not connect within 20 s"], ["library teardown"], None, False),
        ("sonvek-talk: unknown option",
         [TALK, path("not-json.json"), path("group.json"), "--sned", "x.wav"],
         2, ["sonvek-talk: unknown option --sned", usage_talk], ["library teardown"], None, True),
        ("sonvek-talk: help",
         [TALK, "--help"], 0, [], [], usage_talk + " [--user NAME] [--send IN.wav] [--hear OUT.wav] [--seconds N]\n"
         "       " + TALK + " --help | --version\n", True),
        ("sonvek-talk: version",
         [TALK, "--sned", "--version"], 0, [], [], "1.255.9095\n", True),
    ]
    # Texts of standard error that must come in this order: a refusal names its cause after the
    # library's lines it follows, not before them.
    order = {"sonvek-talk: group file that is not JSON": ["document refused: parse error at line 3",
                                                          "sonvek-talk: the group file"]}
    # The rows are independent programs: four at a time.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda row: run(re.sub(r"\W+", "-", row[0]), row[1]), rows))
    failures = []
    for (name, args, code, holds, lacks, stdout, nothing_written), (rc, out, err, written) in zip(rows, results):
        both = out + err
        why = []
        if rc != code:
            why.append("exit code %d, not %d" % (rc, code))
        why += ["no '%s'" % t for t in holds if t not in both]
        why += ["'%s' is there" % t for t in lacks if t in both]
        if stdout is not None and out != stdout:
            why.append("standard output %r, not %r" % (out[:300], stdout))
        if stdout is not None and err:
            why.append("standard error not empty: %r" % err[:300])
        if nothing_written and written:
            why.append("wrote %s" % written)
        at = [err.find(t) for t in order.get(name, [])]
        if any(a < 0 for a in at) or at != sorted(at):
            why.append("standard error does not hold %s in this order" % order[name])
        if why:
            failures.append("%s: %s\n  %s\n%s" % (name, "; ".join(why), " ".join(args), both[-3000:]))
    for f in failures:
        print("FAILED " + f)
    print("%d of %d rows hold" % (len(rows) - len(failures), len(rows)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
