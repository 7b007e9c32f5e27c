#!/usr/bin/env python3
"""Checks lp_simulator as the gateway meets it: over real TCP on 127.0.0.1,
with messages framed by hand (BodyLength and CheckSum worked out here).

Usage: lp_simulator_check.py PATH_TO_LP_SIMULATOR
Starts and stops the simulator itself; exits 0 when every check passes.
"""

import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone

SOH = "\x01"
STEP_TIMEOUT = 5.0  # seconds any single expected answer may take


class CheckFailed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise CheckFailed(what)


def frame(fields):
    """8=FIX.4.4|9=<body bytes>|<body>10=<sum of all bytes before it mod 256>|"""
    body = "".join(f"{tag}={value}{SOH}" for tag, value in fields)
    head = f"8=FIX.4.4{SOH}9={len(body.encode())}{SOH}"
    checksum = sum((head + body).encode()) % 256
    return (head + body + f"10={checksum:03d}{SOH}").encode()


def sending_time():
    now = datetime.now(timezone.utc)
    return now.strftime("%Y%m%d-%H:%M:%S.") + f"{now.microsecond // 1000:03d}"


class Message:
    def __init__(self, fields):
        self.fields = fields  # [(tag, value)] in wire order

    def get(self, tag, default=None):
        for t, v in self.fields:
            if t == tag:
                return v
        return default

    def all(self, tag):
        return [v for t, v in self.fields if t == tag]

    @property
    def type(self):
        return self.get("35")

    def __repr__(self):
        return "|".join(f"{t}={v}" for t, v in self.fields)


class Client:
    """One FIX session to the simulator, as initiator."""

    def __init__(self, port, sender, target="RUZU", first_seq=1):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT)
        self.sender, self.target = sender, target
        self.seq = first_seq - 1
        self.buf = b""
        self.in_seqs = []
        self.closed = False

    def send(self, msg_type, body, header_extra=()):
        """Sends with the next MsgSeqNum; header_extra goes after SendingTime."""
        self.seq += 1
        header = [("35", msg_type), ("49", self.sender), ("56", self.target),
                  ("34", self.seq), ("52", sending_time())] + list(header_extra)
        self.sock.sendall(frame(header + list(body)))

    def _parse_one(self):
        """Takes one whole message off the buffer, checking its frame; None if incomplete."""
        start = self.buf.find(b"8=FIX.4.4\x019=")
        if start < 0:
            return None
        check(start == 0, f"garbage before a message: {self.buf[:start]!r}")
        len_end = self.buf.find(b"\x01", 12)
        if len_end < 0:
            return None
        body_len = int(self.buf[12:len_end])
        body_start = len_end + 1
        trailer = body_start + body_len
        if len(self.buf) < trailer + 7:
            return None
        check(self.buf[trailer:trailer + 3] == b"10=" and self.buf[trailer + 6:trailer + 7] == b"\x01",
              f"BodyLength {body_len} does not end at the CheckSum: {self.buf[:trailer + 7]!r}")
        expected = sum(self.buf[:trailer]) % 256
        check(int(self.buf[trailer + 3:trailer + 6]) == expected,
              f"bad CheckSum in {self.buf[:trailer + 7]!r}, expected {expected:03d}")
        raw = self.buf[:trailer + 7].decode()
        self.buf = self.buf[trailer + 7:]
        fields = [tuple(f.split("=", 1)) for f in raw.split(SOH) if f]
        msg = Message(fields)
        self.in_seqs.append(int(msg.get("34")))
        if msg.type == "1":  # keep the session alive whatever the test is doing
            self.send("0", [("112", msg.get("112", ""))])
        return msg

    def read(self, deadline):
        """The next message, or None when the peer closed; fails at the deadline."""
        while True:
            msg = self._parse_one()
            if msg is not None:
                return msg
            if self.closed:
                return None
            left = deadline - time.monotonic()
            check(left > 0, "timed out waiting for a message")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise CheckFailed("timed out waiting for a message")
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
            self.buf += chunk

    def expect(self, pred, what, timeout=STEP_TIMEOUT, skipped=None):
        """Reads until a message matches pred; others go to skipped (if given)."""
        deadline = time.monotonic() + timeout
        while True:
            msg = self.read(deadline)
            check(msg is not None, f"connection closed while waiting for {what}")
            if pred(msg):
                return msg
            if skipped is not None:
                skipped.append(msg)

    def expect_closed(self, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while self.read(deadline) is not None:
            pass

    def logon(self, password=None, heartbeat=30):
        body = [("98", 0), ("108", heartbeat), ("553", self.sender)]
        if password is not None:
            body.append(("554", password))
        self.send("A", body)

    def md_request(self, md_req_id, symbol, sub_type=1):
        # Field for field what the gateway sends.
        self.send("V", [("262", md_req_id), ("263", sub_type), ("264", 0), ("267", 2),
                        ("269", 0), ("269", 1), ("146", 1), ("55", symbol), ("460", 4),
                        ("167", "FXSPOT"), ("207", "RUZU"), ("15", "USD")])

    def close(self):
        self.sock.close()


class Simulator:
    """The program under test, with its stderr collected line by line."""

    def __init__(self, binary, args):
        self.proc = subprocess.Popen([binary] + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.ended = False
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()

    def _collect(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait_for(self, text, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                check(left > 0 and not self.ended, f"simulator never logged {text!r}")
                self.cond.wait(left)

    def stop(self, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise CheckFailed(f"simulator did not stop within {timeout} s of SIGTERM")

    def log(self):
        with self.cond:
            return "\n".join(self.lines)

    def port(self, timeout=STEP_TIMEOUT):
        """The port a simulator started with --port 0 printed alone on its
        standard output, once it listens there."""
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        check(ready, "simulator printed no port")
        line = self.proc.stdout.readline().strip()
        check(line.isdigit() and 0 < int(line) < 65536, f"simulator printed {line!r}, not a port")
        self.wait_for(f"listening on port {line} ")
        return int(line)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_quick(binary, args):
    proc = subprocess.run([binary] + args, capture_output=True, text=True, timeout=10)
    return proc.returncode, proc.stdout + proc.stderr


def check_flags(binary):
    code, out = run_quick(binary, ["--help"])
    check(code == 0 and "--heartbeat-check" in out, f"--help: status {code}, output {out!r}")
    bad = [
        (["--port", "70000"], "--port"),
        (["--port", "-1"], "--port"),
        (["--bind", "localhost"], "--bind must be an IPv4 address"),
        (["--bind", "127.0.0"], "--bind must be an IPv4 address"),
        (["--port"], "--port needs a value"),
        (["--rate", "fast"], "--rate"),
        (["--symbols", "ABCDEF"], "unknown symbol ABCDEF"),
        (["--targets", "RUZU1,RUZU1"], "listed twice"),
        (["--sender-comp-id", "a b"], "--sender-comp-id"),
        (["--nonsense"], "unknown argument"),
        (["--reset-on-logon=1"], "--reset-on-logon takes no value"),
    ]
    for args, needle in bad:
        code, out = run_quick(binary, args)
        check(code == 2 and needle in out, f"{args}: status {code}, output {out!r}")


def check_dictionary(binary, tmp):
    """The data dictionary is found beside the program (the real one, not a
    link to it) or where --dictionary says; one that cannot be used stops
    the start with status 1 before the store directory is made."""
    alone = os.path.join(tmp, "alone")
    linked = os.path.join(tmp, "linked")
    for d in (alone, linked):
        os.makedirs(d)
    copy = os.path.join(alone, "lp_simulator")
    with open(binary, "rb") as src, open(copy, "wb") as dst:
        dst.write(src.read())
    os.chmod(copy, 0o755)
    link = os.path.join(linked, "lp_simulator")
    os.symlink(os.path.abspath(binary), link)
    empty = os.path.join(tmp, "empty.xml")
    broken = os.path.join(tmp, "broken.xml")
    with open(empty, "w"):
        pass
    with open(broken, "w") as f:
        f.write("<fix major=\"4\" minor=\"4\"><header>")
    plain_file = os.path.join(tmp, "plain_file")
    with open(plain_file, "w"):
        pass
    beside_copy = os.path.join(alone, "lp_simulator_FIX44.xml")
    # (program, arguments, what it says; whether it stops before --dir is made)
    cases = [
        (copy, [], f"cannot read the data dictionary {beside_copy}: No such file or directory",
         True),
        (binary, ["--dictionary", os.path.join(tmp, "none.xml")],
         f"cannot read the data dictionary {tmp}/none.xml: No such file or directory", True),
        (binary, ["--dictionary", tmp], f"cannot read the data dictionary {tmp}: Is a directory",
         True),
        (binary, ["--dictionary", empty], f"{empty}: the file is empty", True),
        (binary, ["--dictionary", broken], "lp_simulator: cannot start: ", False),
        # Found through the link: what fails next is the store directory.
        (link, [], "cannot create --dir", False),
    ]
    for program, args, needle, before_store in cases:
        store = os.path.join(tmp, "store") if program != link else os.path.join(plain_file, "x")
        code, out = run_quick(program, ["--port", str(free_port()), "--dir", store] + args)
        check(code == 1 and needle in out, f"{program} {args}: status {code}, output {out!r}")
        check(not before_store or not os.path.exists(store), f"{program} {args}: made {store}")


def check_logon_refusals(sim, port):
    c = Client(port, "RUZU1")
    c.logon(password="wrong")
    logout = c.expect(lambda m: True, "an answer to a bad password")
    check(logout.type == "5" and "invalid password" in logout.get("58", ""),
          f"bad password answered with {logout}")
    c.expect_closed()
    c.close()
    sim.wait_for("Logon rejected for RUZU1")

    c = Client(port, "RUZU3")
    c.logon(password="secret", heartbeat=10)
    logout = c.expect(lambda m: True, "an answer to HeartBtInt 10")
    check(logout.type == "5" and "HeartBtInt must be 30" in logout.get("58", ""),
          f"HeartBtInt 10 answered with {logout}")
    c.expect_closed()
    c.close()

    c = Client(port, "STRANGER")
    c.logon(password="secret")
    c.expect_closed()  # no session for that CompID: dropped without an answer
    c.close()


def check_market_data(sim, port):
    c = Client(port, "RUZU2")
    c.logon(password="secret")
    ack = c.expect(lambda m: True, "the Logon answer")
    check(ack.type == "A" and ack.get("108") == "30" and ack.get("56") == "RUZU2",
          f"Logon answered with {ack}")
    sim.wait_for("Logon RUZU2 accepted (HeartBtInt=30, Username=RUZU2)")

    md_id = "MD_EURUSD_1700000000000000000"
    c.md_request(md_id, "EURUSD")
    snap = c.expect(lambda m: m.type in ("W", "Y", "3", "j"), "the full refresh")
    check(snap.type == "W", f"MarketDataRequest answered with {snap}")
    check(snap.get("55") == "EURUSD" and snap.get("262") == md_id and snap.get("268") == "2",
          f"full refresh {snap}")
    check(snap.all("269") == ["0", "1"], f"full refresh entry types {snap}")
    bid, ask = (float(p) for p in snap.all("270"))
    check(1.07 < bid < ask < 1.10 and abs((ask - bid) - 0.0001) < 1e-9,
          f"full refresh prices {bid} / {ask}")
    check(all(float(s) > 0 for s in snap.all("271")), f"full refresh sizes {snap}")

    incrementals = []
    deadline = time.monotonic() + 2.0
    while len(incrementals) < 5:
        msg = c.read(deadline)
        check(msg is not None, "connection closed during the stream")
        if msg.type == "X":
            incrementals.append(msg)
    prev_bid = bid
    for x in incrementals:
        check(x.get("262") == md_id and x.all("279") == ["1", "1"] and
              x.all("269") == ["0", "1"] and x.all("55") == ["EURUSD", "EURUSD"],
              f"incremental refresh {x}")
        # Each entry completes at its size, with 55 before the price as the gateway reads it.
        tags = [t for t, _ in x.fields if t in ("279", "269", "55", "270", "271")]
        check(tags == ["279", "269", "55", "270", "271"] * 2, f"entry layout {x}")
        xb, xa = (float(p) for p in x.all("270"))
        check(abs((xa - xb) - 0.0001) < 1e-9 and abs(abs(xb - prev_bid) - 0.00005) < 1e-9,
              f"random-walk step from {prev_bid} to {x}")
        prev_bid = xb
    sim.wait_for(f"MarketDataRequest from RUZU2: MDReqID={md_id}, Symbol=EURUSD")

    bad_id = "MD_XXXYYY_1"
    c.md_request(bad_id, "XXXYYY")
    rej = c.expect(lambda m: m.type != "X", "the reject")
    check(rej.type == "Y" and rej.get("262") == bad_id and rej.get("281") == "0" and
          "XXXYYY" in rej.get("58", ""), f"unknown symbol answered with {rej}")
    sim.wait_for(f"MarketDataRequestReject to RUZU2: MDReqID={bad_id}, Reason=0")

    c.send("1", [("112", "TR-42")])
    hb = c.expect(lambda m: m.type != "X", "the Heartbeat")
    check(hb.type == "0" and hb.get("112") == "TR-42", f"TestRequest answered with {hb}")

    # Malformed requests are refused by QuickFIX's session-level Reject, naming
    # the tag; the session lives on.
    cases = [
        # a missing MDReqID: required tag missing
        ([("263", 1), ("146", 1), ("55", "EURUSD")], "3", "371", "262", "Required tag missing"),
        # an unknown SubscriptionRequestType: value incorrect for tag 263
        ([("262", "MD_BAD"), ("263", 7), ("264", 0), ("267", 1), ("269", 0), ("146", 1),
          ("55", "EURUSD")], "3", "371", "263", ""),
    ]
    for body, msg_type, tag, value, text in cases:
        c.send("V", body)
        r = c.expect(lambda m: m.type != "X", f"the answer to {body}")
        check(r.type == msg_type and r.get(tag) == value and r.get("45") == str(c.seq) and
              text in r.get("58", ""), f"{body} answered with {r}")

    # A snapshot-only request for two symbols: one full refresh each, no stream.
    c.send("V", [("262", "MD_TWO"), ("263", 0), ("264", 0), ("267", 2), ("269", 0),
                 ("269", 1), ("146", 2), ("55", "USDJPY"), ("460", 4), ("55", "GBPUSD"),
                 ("460", 4)])
    snaps = [c.expect(lambda m: m.type != "X", "a full refresh") for _ in range(2)]
    check([(m.type, m.get("262"), m.get("55")) for m in snaps] ==
          [("W", "MD_TWO", "USDJPY"), ("W", "MD_TWO", "GBPUSD")], f"two-symbol snapshot {snaps}")
    jpy_bid = float(snaps[0].all("270")[0])
    check(140 < jpy_bid < 160 and snaps[0].all("270")[0].count(".") == 1 and
          len(snaps[0].all("270")[0].split(".")[1]) == 3, f"USDJPY price {snaps[0]}")

    # Unsubscribing stops the stream of that request.
    c.md_request(md_id, "EURUSD", sub_type=2)
    sim.wait_for(f"Unsubscribed RUZU2 MDReqID={md_id}: 1 subscription(s) stopped")
    c.send("1", [("112", "after-unsubscribe")])
    c.expect(lambda m: m.get("112") == "after-unsubscribe", "the Heartbeat")
    late = []
    try:
        c.expect(lambda m: False, "nothing", timeout=0.6, skipped=late)
    except CheckFailed:
        pass
    check(not [m for m in late if m.type == "X"], f"stream went on after unsubscribe: {late}")

    # Logout ends the stream of the session.
    c.md_request("MD_GBPUSD_2", "GBPUSD")
    c.expect(lambda m: m.type == "X" and m.get("55") == "GBPUSD", "a GBPUSD incremental")
    c.send("5", [])
    c.expect(lambda m: m.type == "5", "the Logout answer")
    c.expect_closed()
    sim.wait_for("Logout RUZU2: session ended, 1 subscription(s) stopped")
    check(c.in_seqs == list(range(1, len(c.in_seqs) + 1)),
          f"inbound MsgSeqNums not consecutive from 1: {c.in_seqs}")
    next_in = len(c.in_seqs) + 1
    c.close()
    return c.seq + 1, next_in


def check_stop(sim, port, next_out, next_in):
    c = Client(port, "RUZU2", first_seq=next_out)
    c.logon(password="secret")
    ack = c.expect(lambda m: True, "the second Logon answer")
    check(ack.type == "A" and ack.get("34") == str(next_in),
          f"second Logon answered with {ack}, expected MsgSeqNum {next_in}")
    sim.proc.send_signal(signal.SIGTERM)
    bye = c.expect(lambda m: True, "the Logout on stop")
    check(bye.type == "5", f"stop sent {bye}")
    c.send("5", [])
    code = sim.stop()
    check(code == 0, f"simulator exited with {code}")
    sim.wait_for("Stopped", timeout=1)
    c.close()


def reachable(host, port):
    try:
        with socket.create_connection((host, port), timeout=STEP_TIMEOUT):
            return True
    except OSError:
        return False


def check_listen_address(binary, tmp):
    """It listens on loopback's 127.0.0.1 alone unless --bind says otherwise,
    on the port it printed: another loopback address reaches a socket bound
    to every address, and is refused by one bound to 127.0.0.1."""
    cases = [
        ([], {"127.0.0.1": True, "127.0.0.2": False}),
        (["--bind", "127.0.0.2"], {"127.0.0.1": False, "127.0.0.2": True}),
        (["--bind", "0.0.0.0"], {"127.0.0.1": True, "127.0.0.2": True}),
    ]
    for i, (args, expected) in enumerate(cases):
        sim = Simulator(binary, ["--port", "0", "--dir", os.path.join(tmp, str(i))] + args)
        try:
            port = sim.port()
            for host, ok in expected.items():
                check(reachable(host, port) == ok,
                      f"{args}: {host}:{port} {'refused' if ok else 'accepted'} a connection")
            check(sim.stop() == 0, f"{args}: simulator did not exit 0")
        finally:
            if sim.proc.poll() is None:
                sim.proc.kill()
                sim.proc.wait()


def run_simulator(name, binary, args, checks):
    """Starts the simulator on a free port (--port 0) with args, waits until
    it listens, runs checks(sim, port) and stops it. Prints the verdict, with
    the simulator's log on a failure, and returns the exit status."""
    sim = Simulator(binary, ["--port", "0"] + args)
    try:
        port = sim.port()
        checks(sim, port)
    except CheckFailed as e:
        try:
            sim.stop()
        except CheckFailed:
            pass
        print(f"{name}: FAILED: {e}\n--- simulator stderr ---\n{sim.log()}", file=sys.stderr)
        return 1
    finally:
        if sim.proc.poll() is None:
            sim.proc.kill()
            sim.proc.wait()
    print(f"{name}: OK")
    return 0


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = sys.argv[1]
    check_flags(binary)

    with tempfile.TemporaryDirectory(prefix="lp_sim_") as tmp:
        check_dictionary(binary, os.path.join(tmp, "dictionary"))
        check_listen_address(binary, os.path.join(tmp, "listen"))
        data = os.path.join(tmp, "data", "nested")

        def checks(sim, port):
            check_logon_refusals(sim, port)
            next_out, next_in = check_market_data(sim, port)
            check_stop(sim, port, next_out, next_in)
            check(os.path.exists(os.path.join(data, "FIX.4.4-RUZU-RUZU2.seqnums")),
                  f"no store files in {data}: {os.listdir(data)}")

        return run_simulator("lp_simulator_check", binary,
                             ["--dir", data, "--rate", "10", "--password", "secret",
                              "--heartbeat-check", "30", "--targets", "RUZU1,RUZU2,RUZU3"],
                             checks)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except CheckFailed as e:
        print(f"lp_simulator_check: FAILED: {e}", file=sys.stderr)
        sys.exit(1)
