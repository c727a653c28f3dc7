"""A private network for end-to-end runs.

The harness re-runs itself in new mount and network namespaces, so that the
program under test reaches nothing but servers the tests start on loopback,
and so that the files laid over /etc/hosts and the CA bundle are seen by
this process tree alone and vanish with it.
"""

import contextlib
import os
import subprocess
import sys

# Set in the environment of the re-run, so that it knows not to re-run again.
MARKER = "DOWNLOADER_E2E_PRIVATE_NETWORK"


class Unavailable(Exception):
    """No private network can be had here; the tests must fail, not pass."""


def inside() -> bool:
    return os.environ.get(MARKER) == "1"


def unshare_command() -> list[str]:
    # Root can create the namespaces directly; anyone else needs a user
    # namespace of their own, where that is allowed.
    if os.geteuid() == 0:
        return ["unshare", "--mount", "--net", "--fork"]
    return ["unshare", "--map-root-user", "--mount", "--net", "--fork"]


def rerun_inside(argv: list[str]) -> None:
    """Replaces this process by the same script run in a private network."""
    command = unshare_command()
    probe = subprocess.run(command + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        raise Unavailable(
            f"cannot create a private network namespace with {' '.join(command)}"
            f" (uid {os.geteuid()}): {probe.stderr.strip() or 'exit status ' + str(probe.returncode)};"
            " the end-to-end tests need root or user namespaces")
    environment = dict(os.environ, **{MARKER: "1"})
    # -B: the harness must leave no byte-code behind in the source tree.
    full = command + ["--", sys.executable, "-B", *argv]
    os.execvpe(full[0], full, environment)


def interfaces() -> list[str]:
    # /proc/net/dev belongs to the reader's network namespace (unlike /sys,
    # which shows the namespace that mounted it).
    with open("/proc/net/dev", encoding="ascii") as table:
        lines = table.read().splitlines()[2:]
    return sorted(line.split(":", 1)[0].strip() for line in lines)




def bring_up_loopback() -> None:
    """Brings up loopback, after making sure it is the only interface."""
    found = interfaces()
    if found != ["lo"]:
        raise Unavailable(f"not in a private network: interfaces {found}")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


# An IPv6 address of the private network's own besides ::1. A name that the
# hosts file gives ::1 alone resolves to 127.0.0.1 as well when asked for
# IPv4 addresses (glibc's rule for the loopback address); a name given this
# address has none over IPv4.
IPV6_ADDRESS = "fd00::443"


@contextlib.contextmanager
def ipv6_address():
    """IPV6_ADDRESS on loopback while the block runs. Only then: with an
    address of one family beyond loopback and none of the other, lookups
    that ask only for configured families (nghttpd's) find no IPv4 at all."""
    address = ["ip", "-6", "address", "{}", f"{IPV6_ADDRESS}/128", "dev", "lo"]
    subprocess.run([word.format("add") for word in address] + ["nodad"], check=True)
    try:
        yield
    finally:
        subprocess.run([word.format("del") for word in address], check=True)


@contextlib.contextmanager
def laid_over(source: str, target: str):
    """Shows the file `source` at `target` for as long as the block runs."""
    subprocess.run(["mount", "--bind", source, target], check=True)
    try:
        yield
    finally:
        subprocess.run(["umount", target], check=True)
