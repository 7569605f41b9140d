"""What every black-box group shares: the case registry, the assertions, the
version line the binary prints, a sandboxed run and the installer's expected
info lines."""
import socket

from harness import TOKEN, Sandbox, StandIn

CASES = {}


def case(group):
    def register(fn):
        CASES.setdefault(group, []).append(fn)
        return fn
    return register


def eq(actual, expected, what=""):
    if actual != expected:
        raise AssertionError("%s\n  expected: %r\n  actual:   %r" % (what, expected, actual))


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class Settings:
    """What the runner's command line sets for every group. Read it through
    this one object: a copied name would keep the old value."""

    def __init__(self):
        self.version = b"Version: \n"  # the line the binary prints first


settings = Settings()


class Run:
    """A sandbox with its own stand-in, closed when the case ends."""

    def __init__(self, ctx, **sandbox_args):
        self.ctx = ctx
        self.cleanups = []
        self.extra_env = {}
        self.standin = StandIn(ctx.certs)
        try:
            self.box = Sandbox(ctx.certs, self.standin, **sandbox_args)
        except Exception:
            self.standin.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        for cleanup in reversed(self.cleanups):
            cleanup()
        if exc_type is None:
            self.box.close()
        else:
            # A failed case keeps its sandbox (fixtures, tool calls, outputs).
            print("kept the failed case's sandbox: %s" % self.box.dir, flush=True)
        self.standin.close()

    def run(self, *args, env=None):
        r = self.box.run(self.ctx.orvane, list(args), env=env)
        check(TOKEN.encode() not in r.out + r.err, "the token was printed: %r" % r)
        return r


def reserved_port(t):
    """A loopback port for a server that binds it itself, held until the case
    ends: a socket bound with SO_REUSEADDR and not listening keeps every
    other process off the port while the server (which sets SO_REUSEADDR
    too) binds and listens on it. A port closed and bound again later could
    be taken in between."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    t.cleanups.append(s.close)
    return s.getsockname()[1]


def setup_args(*extra, token=TOKEN):
    return ["-action", "setup-agent", "-token", token] + list(extra)


def targets(requests):
    return [(r["method"], r["target"]) for r in requests]


def our_headers(request):
    skip = {"Host", "Accept", "Accept-Encoding", "Content-Length"}
    return [[n, v] for n, v in request["headers"] if n not in skip]


# The info lines of a run, each list through the step that fails.
CHECKING = ["Checking connections"]
CHECKED = CHECKING + ["Connection checks successful"]
REGISTERED = CHECKED + ["Registering the Orvane Agent"]
CONFIGURING = REGISTERED + ["Orvane Agent registered successfully", "Writing the Orvane Agent config file"]
LINKING = CONFIGURING + ["Orvane Agent config file written successfully", "Linking the Orvane Agent to the manager"]
STARTING = LINKING + ["Orvane Agent linked successfully", "Starting the Orvane Agent..."]
WAITED = STARTING + ["Orvane Agent started successfully", "Gathering data to apply groups to the Orvane Agent"]

# The API's answer to a registration when the customer has no credits.
REFUSED_REGISTRATION = {"path": "/v1/agents", "status": "402 Payment Required", "times": 0}
