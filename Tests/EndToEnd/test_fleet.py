"""The events of several machines in one place, with a real NATS server."""

import json
import os
import re
import signal
import socket
import struct
import time
import uuid

import pytest

from Laboratory.lines import GENEROUS_SECONDS
from Laboratory.network import THERE4, key_of, run
from browser import Browser
from events import EventStream
from laboratory import CURL, eventually
from nats_accounts import ACCOUNT, Accounts, Key
from origins import tell_peer
from test_web import PAGE, ROWS, SHOWN

HOST = os.uname().nodename.replace(" ", "_").replace(".", "_")

EVENT = {
    "timestamp": 1763271815.5,
    "logged_at": "2025-11-16T05:43:35Z",
    "type": "extension_proxy_event",
    "current_signal": "proxy_unreachable",
    "component": "network_extension",
    "level": "error",
    "code": "extension.proxy_unreachable",
    "message": "Local proxy is unreachable",
}


class Fleet:
    """A NATS server in the laboratory, with the programs that use it."""

    def __init__(self, laboratory):
        self.laboratory = laboratory
        self.port = -1
        self.server = None

    def start_server(self, configuration=""):
        path = self.laboratory.path("nats.conf")
        with open(path, "w", encoding="utf-8") as file:
            file.write(configuration)
        self.server = self.laboratory.start(
            ["nats-server", "-c", path, "-a", "127.0.0.1", "-p", str(self.port), "-js",
             "-sd", self.laboratory.path("nats")],
            name="nats-server",
        )  # fmt: skip
        line = self.server.errors.wait(lambda line: "Listening for client connections" in line)
        self.port = int(re.search(r":(\d+)$", line).group(1))
        self.server.expect(self.server.errors, "Server is ready")

    def url(self, scheme="nats"):
        return f"{scheme}://localhost:{self.port}"

    def start_publisher(self, *options, scheme="nats"):
        program = self.laboratory.start(
            [self.laboratory.program_path("ostravel-monitor"), "--json",
             "--socket", self.laboratory.socket_path, "--publish", self.url(scheme),
             "--spool", self.laboratory.path("spool"), *options],
            name="publisher",
        )  # fmt: skip
        program.expect(program.errors, "listening on")
        return program

    def start_subscriber(self, *options, scheme="nats"):
        return self.laboratory.start(
            [self.laboratory.program_path("ostravel-monitor"), "--json", "--from-beginning",
             "--subscribe", self.url(scheme), *options],
            name="subscriber",
        )  # fmt: skip

    def send(self, number, size=0):
        self.send_event({"context": {"number": str(number), "filling": "x" * size}})

    def send_event(self, members, path=None):
        body = json.dumps(EVENT | {"message_id": str(uuid.uuid4()).upper()} | members).encode()
        with socket.socket(socket.AF_UNIX) as sender:
            sender.settimeout(GENEROUS_SECONDS)
            sender.connect(path or self.laboratory.socket_path)
            sender.sendall(struct.pack(">I", len(body)) + body)
            sender.shutdown(socket.SHUT_WR)
            # The monitor has received it once it has closed its end.
            sender.recv(1)


@pytest.fixture
def fleet(laboratory):
    return Fleet(laboratory)


def seen(subscriber):
    return [int(json.loads(line)["context"]["number"]) for line in subscriber.output.since()]


def numbers(subscriber, count):
    """The numbers of the first events, which must come."""
    found = []

    def is_last(line):
        found.append(int(json.loads(line)["context"]["number"]))
        return len(found) == count

    assert subscriber.output.wait(is_last), f"only {len(found)} of {count} events came"
    return found


def test_flows_are_seen_elsewhere(laboratory, fleet):
    fleet.start_server()
    laboratory.events = EventStream(fleet.start_publisher().output)
    laboratory.start_sidecar()
    laboratory.start_extension()
    laboratory.wait_until_proxied()
    laboratory.serve(80, tell_peer)
    laboratory.curl(f"http://{THERE4}/")
    subscriber = fleet.start_subscriber()

    def is_end(line):
        event = json.loads(line)
        return event["current_signal"] == "tunnel_closed" and event["context"]["app_id"] == CURL

    line = subscriber.output.wait(is_end)
    event = json.loads(line)
    assert event["host"] == os.uname().nodename.replace(" ", "_")
    with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as file:
        assert event["boot_id"] == file.read().strip()


def test_two_machines_are_seen_in_the_terminal_and_on_a_page(laboratory, fleet):
    fleet.start_server()
    sockets = {}
    for host in ("host-1", "host-2"):
        sockets[host] = laboratory.path(f"{host}.sock")
        publisher = laboratory.start(
            # A machine of that name.
            ["unshare", "--uts", "sh", "-c", f'hostname {host} && exec "$@"', "sh",
             laboratory.program_path("ostravel-monitor"), "--socket", sockets[host],
             "--publish", fleet.url(), "--spool", laboratory.path(f"spool-{host}")],
            name=host,
        )  # fmt: skip
        publisher.expect(publisher.errors, "listening on")
    page = f"127.0.0.1:{PAGE[1]}"
    watching = laboratory.start(
        [laboratory.program_path("ostravel-monitor"), "--subscribe", fleet.url(),
         "--from-beginning", "--web", page],
        name="watching",
    )  # fmt: skip
    address = watching.errors.wait(lambda line: "the live page is" in line).split()[-1]
    now = time.time()
    flow = {"flow_id": "F", "timestamp": now, "level": "info",
            "current_signal": "connect_handshake_started",
            "context": {"app_id": CURL, "remote": "example.org:443"}}  # fmt: skip
    fleet.send_event(flow, sockets["host-1"])
    fleet.send_event({"timestamp": now, "context": {"proxy": "127.0.0.1:8080"}}, sockets["host-2"])
    assert watching.output.wait(
        lambda line: re.match(r"host-1 .* connecting .* example\.org:443$", line)
    )
    assert watching.output.wait(lambda line: re.match(r"host-2 .* proxy unreachable ", line))
    with Browser(laboratory.here) as browser:
        browser.open(address)
        browser.wait("document.getElementById('sentence').textContent.startsWith('2 machines, 1 ')")
        browser.wait(f"{ROWS}.length === 1")
        assert browser.run(ROWS)[0][1:4] == ["host-1", "curl", "example.org:443"]
        outages = browser.run("document.getElementById('outages').innerText")
        assert "Proxy is unreachable on host-2" in outages
        # A machine is searched for like a host.
        browser.press("/")
        browser.type("host-2")
        browser.wait(f"{SHOWN} === '0 of 1 flow'")
        assert browser.complaints == []


def test_a_killed_monitor_sends_what_it_kept(fleet):
    fleet.start_server()
    fleet.server.close()
    monitor = fleet.start_publisher()
    monitor.expect(monitor.errors, "cannot reach")
    for number in range(300):
        fleet.send(number)
    # Killed as soon as the last one is on the disk: the name of the segment says how many there are.
    spool = fleet.laboratory.path("spool/00000000000000000001.spool")
    eventually(lambda: b'"299"' in open(spool, "rb").read(), "the last event in the spool")
    fleet.laboratory.forget(monitor)
    fleet.start_server()
    fleet.start_publisher()
    # Those sent before there was a stream were sent again, after others.
    assert sorted(numbers(fleet.start_subscriber(), 300)) == list(range(300))


def test_a_full_disk_costs_a_known_number(fleet):
    fleet.start_server()
    fleet.server.close()
    folder = fleet.laboratory.path("spool")
    os.mkdir(folder, 0o700)
    run("mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", folder)
    try:
        monitor = fleet.start_publisher()
        # 64 KiB on the disk and 4 MiB in memory.
        sent = 500
        for number in range(sent):
            fleet.send(number, size=10_000)
        first_report = monitor.errors.wait(lambda line: "events dropped" in line)
        assert "No space left on device" in first_report
        fleet.start_server()
        subscriber = fleet.start_subscriber()
        # The first one for which there is room again.
        last = sent - 1
        while not any(number >= sent for number in seen(subscriber)):
            last += 1
            fleet.send(last)
            time.sleep(0.1)
        assert subscriber.errors.wait(lambda line: " dropped " in line)

        def count_dropped():
            told = (re.search(r"events dropped: (\d+)", line) for line in monitor.errors.since())
            return sum(int(found.group(1)) for found in told if found)

        # Events that were sent again come after later ones.
        eventually(
            lambda: len(set(seen(subscriber))) == last + 1 - count_dropped(), "all others came"
        )
        dropped = count_dropped()
        missing = sorted(set(range(last + 1)) - set(seen(subscriber)))
        # Those that came first were kept.
        assert len(missing) == dropped > 0 and missing[0] > 0
        monitor.process.send_signal(signal.SIGTERM)
        assert monitor.wait(GENEROUS_SECONDS) == 0
    finally:
        run("umount", "--lazy", folder)


def sign(folder, name, subject_alternative, authority=None):
    """A certificate for a name, signed by an authority or by itself."""
    os.makedirs(os.path.join(folder, name))
    path = os.path.join(folder, name, "certificate.pem")
    signer = () if authority is None else ("-CA", authority, "-CAkey", key_of(authority))
    run(
        "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-days", "2", "-subj", f"/CN={name}", "-addext", f"subjectAltName={subject_alternative}",
        *signer, "-keyout", key_of(path), "-out", path,
    )  # fmt: skip
    return path


def test_both_ends_show_certificates(fleet):
    folder = fleet.laboratory.folder
    authority = sign(folder, "authority", "DNS:authority")
    server = sign(folder, "server", "DNS:localhost", authority)
    machine = sign(folder, "machine", "DNS:machine", authority)
    fleet.start_server(
        f'tls {{ cert_file: "{server}", key_file: "{key_of(server)}", ca_file: "{authority}", '
        "verify: true }"
    )
    own = ("--tls-certificate", machine, "--tls-key", key_of(machine))
    fleet.start_publisher("--tls-ca", authority, *own, scheme="tls")
    fleet.send(1)
    subscriber = fleet.start_subscriber("--tls-ca", authority, *own, scheme="tls")
    assert numbers(subscriber, 1) == [1]

    # A server whose certificate another authority has signed gets nothing, and neither does a
    # machine without a certificate.
    other = sign(folder, "other", "DNS:other")
    for options in (("--tls-ca", other, *own), ("--tls-ca", authority)):
        refused = fleet.start_subscriber(*options, scheme="tls")
        refused.expect(refused.errors, "cannot reach")
        assert refused.output.since() == []


def test_a_server_of_another_name_gets_nothing(fleet):
    folder = fleet.laboratory.folder
    authority = sign(folder, "authority", "DNS:authority")
    server = sign(folder, "server", "DNS:elsewhere.example", authority)
    fleet.start_server(f'tls {{ cert_file: "{server}", key_file: "{key_of(server)}" }}')
    monitor = fleet.start_publisher("--tls-ca", authority, scheme="tls")
    fleet.send(1)
    monitor.expect(monitor.errors, "cannot reach")
    eventually(lambda: any("TLS handshake error" in line for line in fleet.server.errors.since()),
               "the refusal")


def test_a_file_of_credentials_admits_a_machine(fleet):
    accounts = Accounts(fleet.laboratory.folder)
    fleet.start_server(accounts.configuration)
    # As in the documentation.
    watching = accounts.credentials("watching", ["$JS.API.>"], ["_INBOX.>"])
    machine = accounts.credentials("machine", [f"ostravel.events.{HOST}.>"], ["_INBOX.>"])
    subscriber = fleet.start_subscriber("--credentials", watching)
    subscriber.expect(subscriber.errors, "connected to")
    fleet.start_publisher("--credentials", machine)
    fleet.send(1)
    assert numbers(subscriber, 1) == [1]
    fleet.server.close()
    fleet.send(2)
    fleet.start_server(accounts.configuration)
    assert numbers(subscriber, 2) == [1, 2]


def test_credentials_that_the_server_does_not_know_get_nothing(fleet):
    folder = fleet.laboratory.folder
    accounts = Accounts(folder)
    fleet.start_server(accounts.configuration)
    stranger = Key(folder, "stranger", ACCOUNT)
    unknown = accounts.credentials("unknown", [">"], [">"], signer=stranger)
    for options in (["--credentials", unknown], []):
        refused = fleet.start_subscriber(*options)
        refused.expect(refused.errors, "cannot reach")
        assert refused.output.since() == []
    eventually(lambda: any("authentication error" in line for line in fleet.server.errors.since()),
               "the refusal")


@pytest.mark.parametrize(
    "options, problem",
    [
        (["--publish", "http://localhost"], "not nats://HOST[:PORT] or tls://HOST[:PORT]"),
        (["--publish", "nats://me:secret@localhost"], "has a password"),
        (["--publish", "nats://localhost", "--credentials", "/missing"], "cannot read /missing"),
        (["--publish", "nats://localhost", "--spool", "/missing/spool"], "cannot keep events in"),
        (["--subscribe", "nats://localhost"], "--subscribe excludes --socket"),
        (["--publish", "nats://localhost", "--spool-size", "0"], "--spool-size"),
    ],
)
def test_wrong_options_are_reported_at_once(fleet, options, problem):
    monitor = fleet.laboratory.start(
        [fleet.laboratory.program_path("ostravel-monitor"),
         "--socket", fleet.laboratory.socket_path, *options],
    )  # fmt: skip
    assert monitor.wait(GENEROUS_SECONDS) == 2
    lines = monitor.errors.since()
    assert len(lines) == 1
    assert problem in lines[0]
    assert "secret" not in lines[0]
