"""Group "cli": the binary run directly, its command line and its errors."""
import re
import subprocess

import harness
from harness import run_plain

from .common import case, check, eq, settings

BANNER = b"Zelmora Orvane\nUsage: orvane [options]\n\n"
LISTING = (b"  -action string\n    \tThe action you wish the installer to perform\n"
           b"  -helper\n    \tTurn on verbose output\n"
           b"  -name string\n    \tSet a friendly name for the agent\n"
           b"  -sid int\n    \tThe Zelmora identifier for the server\n"
           b"  -threat-response\n    \tEnable Threat Response\n"
           b"  -token string\n    \tApplication token from MyZelmora\n"
           b"  -type string\n    \tDefine if this is a Zelmora hosted server (Internal) or External "
           b"(default \"External\")\n")
PLAIN_FATAL = re.compile(rb'^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=fatal '
                         rb'msg="An invalid action was provided"\n$')



@case("cli")
def no_arguments(ctx):
    r = run_plain(ctx.orvane, [])
    eq(r.rc, 1, "exit status")
    eq(r.out, settings.version, "stdout")
    check(PLAIN_FATAL.match(r.err), "stderr %r" % r.err)


@case("cli")
def invalid_action_forms(ctx):
    for args in (["-action", "SETUP-AGENT"], ["-helper", "-action", "nope"],
                 ["-threat-response", "false", "-action", "setup-agent"]):
        r = run_plain(ctx.orvane, args)
        eq(r.rc, 1, "exit status for %s" % args)
        eq(r.out, settings.version, "stdout for %s" % args)
        check(PLAIN_FATAL.match(r.err), "stderr for %s: %r" % (args, r.err))


@case("cli")
def invalid_action_on_a_terminal(ctx):
    r = run_plain(ctx.orvane, ["-helper"], tty=True)
    eq(r.rc, 1, "exit status")
    eq(r.out, settings.version, "stdout")
    eq(r.err, b"\x1b[31mFATA\x1b[0m[0000] An invalid action was provided               \n", "stderr")


@case("cli")
def help_requests(ctx):
    for flag in ("-h", "-help", "--help", "-h=1", "--help="):
        r = run_plain(ctx.orvane, [flag, "-action", "setup-agent"])
        eq((r.rc, r.out, r.err), (2, settings.version + BANNER, LISTING), flag)


@case("cli")
def command_line_errors(ctx):
    cases = [
        (["--x=1"], b"flag provided but not defined: -x"),
        (["-H"], b"flag provided but not defined: -H"),
        (["---x"], b"bad flag syntax: ---x"),
        (["-=x"], b"bad flag syntax: -=x"),
        (["-token"], b"flag needs an argument: -token"),
        (["-action", "setup-agent", "-sid"], b"flag needs an argument: -sid"),
        (["-sid", "12abc"], b'invalid value "12abc" for flag -sid: parse error'),
        (["-sid", "9223372036854775808"], b'invalid value "9223372036854775808" for flag -sid: value out of range'),
        (["-helper=maybe"], b'invalid boolean value "maybe" for -helper: parse error'),
        (["-threat-response=\t"], b'invalid boolean value "\\t" for -threat-response: parse error'),
    ]
    for args, message in cases:
        r = run_plain(ctx.orvane, args)
        eq((r.rc, r.out, r.err), (2, settings.version + BANNER, message + b"\n" + LISTING), str(args))


@case("cli")
def streams_keep_program_order_on_one_pipe(ctx):
    r = subprocess.run(harness.RUNNER + [ctx.orvane, "--bogus"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    eq(r.stdout, settings.version + b"flag provided but not defined: -bogus\n" + BANNER + LISTING, "combined output")

