#!/usr/bin/env python3
"""Checks the progress line in a real terminal: quarvel runs in a tmux pane.

1. A generated mailbox of 200 MiB (bench/make_mail.py mix) is unpacked with -v
   in a pane of its own tmux server, standard output and standard error both
   on the pane's terminal. What the pane shows must be the report lines of a
   run without a terminal, each whole and in order, followed by one progress
   line (so the line was drawn again in place, never scrolled, and cleared
   before each report line) with the run's totals: all bytes of the input,
   its messages and the files written. The bytes the program wrote to the
   terminal (recorded with pipe-pane) must hold at least two drawings of the
   line, each starting with a carriage return and ending with clear to the
   end of the line, and each report line after the first drawing must be
   followed at once by the line drawn again.
2. Without a terminal on standard error nothing is written there, for the
   large input and with --progress alike, and the files are the same.
3. On a small input, a table of option sets says whether the line appears:
   only --progress shows it, and -q or --no-progress (before or after it)
   turns it off. Standard input redirected from a file has a known size, a
   pipe has none. In a narrow pane the line is cut short of the pane's width.

Nothing waits a fixed time: each run in tmux is started by a tmux wait-for
signal once its output is being recorded, and its end is found by polling
for a file it writes last, with a timeout.

Exit status: 0 passed, 1 failed, 77 skipped: only when tmux is not installed
or cannot start a server on this machine.
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

RUN_TIMEOUT = 240  # seconds for one run in the pane, sanitizer builds included
LINE = re.compile(r"^\d+\.\d of \d+\.\d MB \(\d+%\), \d+ messages?, \d+ files?"
                  r"(, \d+\.\d MB/s(, (\d+\.\d s|\d+(:\d\d)+) (left|taken))?)?$")


class Tmux:
    def __init__(self, tmux):
        self.tmux = tmux
        # A server of its own, by name (its socket lies in tmux's own short
        # directory, whatever the length of TMPDIR).
        self.server = "quarvel-progress-%d" % os.getpid()
        self.count = 0

    def cmd(self, *args, check=True):
        return subprocess.run([self.tmux, "-L", self.server, "-f", "/dev/null", *args],
                              capture_output=True, timeout=60, check=check)

    def run(self, command, cwd, width=200, height=50):
        """Runs the shell command in a new pane; returns (screen, raw bytes)."""
        self.count += 1
        name = "run%d" % self.count
        done = os.path.join(cwd, name + ".done")
        raw = os.path.join(cwd, name + ".raw")
        tm = "%s -L %s" % (shlex.quote(self.tmux), shlex.quote(self.server))
        script = "%s wait-for %s-go; %s; echo \"EXIT=$?\"; : > %s; %s wait-for %s-end" % (
            tm, name, command, shlex.quote(done), tm, name)
        self.cmd("new-session", "-d", "-s", name, "-x", str(width), "-y", str(height),
                 "-c", cwd, "sh -c %s" % shlex.quote(script))
        self.cmd("set-option", "-t", name, "history-limit", "5000")
        self.cmd("pipe-pane", "-t", name, "-o", "cat > %s" % shlex.quote(raw))
        self.cmd("wait-for", "-S", name + "-go")
        deadline = time.monotonic() + RUN_TIMEOUT
        while not os.path.exists(done):
            if time.monotonic() > deadline:
                raise RuntimeError("the run in tmux did not end within %d s: %s"
                                   % (RUN_TIMEOUT, command))
            time.sleep(0.05)
        # The pane shows the line "EXIT=..." once the program has ended; the
        # recording has it once pipe-pane has passed everything on.
        while True:
            screen = self.cmd("capture-pane", "-p", "-J", "-S", "-", "-t", name).stdout
            recorded = open(raw, "rb").read() if os.path.exists(raw) else b""
            if b"EXIT=" in screen and b"EXIT=" in recorded:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the pane never showed the end of: %s" % command)
            time.sleep(0.05)
        self.cmd("wait-for", "-S", name + "-end")
        return screen.decode("utf-8", "replace"), recorded

    def close(self):
        socket = self.cmd("display-message", "-p", "#{socket_path}", check=False).stdout.strip()
        self.cmd("kill-server", check=False)
        # The socket file can outlive the server: it is removed here.
        if socket:
            try:
                os.unlink(socket)
            except OSError:
                pass


def shown_lines(screen):
    lines = [l.rstrip() for l in screen.split("\n")]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def listing(top):
    out = []
    for root, _, files in os.walk(top):
        for f in files:
            path = os.path.join(root, f)
            out.append((os.path.relpath(path, top), os.path.getsize(path)))
    return sorted(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--make-mail", required=True)
    parser.add_argument("--size", default="200MiB")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)

    tmux_path = shutil.which("tmux")
    if tmux_path is None:
        print("SKIP: tmux is not installed (tools/install-deps.sh installs it)")
        return 77

    problems = []
    with tempfile.TemporaryDirectory() as work:
        tmux = Tmux(tmux_path)
        # This session holds the server up between the runs (a server with
        # no session left ends, and one ending refuses new sessions).
        probe = tmux.cmd("new-session", "-d", "-s", "keep", "cat", check=False)
        if probe.returncode != 0:
            print("SKIP: tmux cannot start a server here: %s"
                  % probe.stderr.decode("utf-8", "replace").strip())
            return 77
        try:
            problems += check_large(tmux, work, binary, args)
            problems += check_small(tmux, work, binary)
        finally:
            tmux.close()

    for p in problems:
        print("FAIL " + p.replace("\n", "\n    "))
    if not problems:
        print("ok   progress line drawn in place in tmux, report lines whole, nothing off a terminal")
    return 1 if problems else 0


def check_large(tmux, work, binary, args):
    problems = []
    subprocess.run([sys.executable, args.make_mail, "mix", work, "--size", args.size],
                   check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(os.path.join(work, "eml"))
    mbox = os.path.join(work, "mix.mbox")
    size = os.path.getsize(mbox)
    with open(mbox, "rb") as f:
        data = f.read()
    messages = data.count(b"\nFrom ") + (1 if data.startswith(b"From ") else 0)
    del data

    # Without a terminal: the reference output, and nothing on standard error.
    ref = subprocess.run([binary, "--mailbox", "-v", "-i", mbox, "-d", "ref"], cwd=work,
                         capture_output=True, timeout=RUN_TIMEOUT)
    if ref.returncode != 0:
        return ["the reference run failed with status %d" % ref.returncode]
    if ref.stderr:
        problems.append("without a terminal the run wrote to standard error: %r" % ref.stderr[:200])
    forced = subprocess.run([binary, "--mailbox", "--progress", "-i", mbox, "-d", "forced"],
                            cwd=work, capture_output=True, timeout=RUN_TIMEOUT)
    if forced.stderr or forced.stdout:
        problems.append("--progress without a terminal wrote %r / %r"
                        % (forced.stdout[:200], forced.stderr[:200]))
    reports = ref.stdout.decode("utf-8", "replace").rstrip("\n").split("\n")
    expected_files = listing(os.path.join(work, "ref"))
    if listing(os.path.join(work, "forced")) != expected_files:
        problems.append("--progress without a terminal wrote other files")
    shutil.rmtree(os.path.join(work, "forced"))

    command = "%s --mailbox -v -i %s -d tty" % (shlex.quote(binary), shlex.quote(mbox))
    screen, raw = tmux.run(command, work)
    lines = shown_lines(screen)
    if lines[-1:] != ["EXIT=0"]:
        problems.append("the run in tmux did not end with status 0:\n%s" % "\n".join(lines[-5:]))
        return problems
    shown = lines[:-1]
    if shown[:-1] != reports:
        extra = [l for l in shown[:-1] if l not in reports][:5]
        problems.append("the pane's report lines differ from the run without a terminal"
                        " (%d lines against %d); lines of its own: %r"
                        % (len(shown) - 1, len(reports), extra))
    final = shown[-1] if shown else ""
    total_mb = "%.1f" % (size / 1e6)
    want = re.compile(r"^%s of %s MB \(100%%\), %d messages, %d files, \d+\.\d MB/s, "
                      r"(\d+\.\d s|\d+(:\d\d)+) taken$"
                      % (re.escape(total_mb), re.escape(total_mb), messages, len(expected_files)))
    if not want.match(final):
        problems.append("the last line in the pane is %r, not the totals (%s MB, %d messages,"
                        " %d files)" % (final, total_mb, messages, len(expected_files)))
    progress_lines = [l for l in shown if LINE.match(l)]
    if len(progress_lines) != 1:
        problems.append("the pane shows %d progress lines, not one: %r"
                        % (len(progress_lines), progress_lines[:5]))

    # The bytes written to the terminal: each drawing is "\r", the line and
    # "\x1b[K"; every earlier one is either cleared ("\r\x1b[K") before a
    # report line or drawn over by the next.
    drawings = re.findall(rb"\r([^\r\n\x1b]+)\x1b\[K", raw)
    if len(drawings) < 2:
        problems.append("the terminal got %d drawings of the line, not several" % len(drawings))
    for d in drawings:
        if not LINE.match(d.decode("utf-8", "replace")):
            problems.append("a drawing of the line reads %r" % d)
            break
    # Once drawn, the line comes back right after each report line that
    # cleared it, not only at the next block read.
    first = raw.find(b"\x1b[K")
    bare = re.findall(rb"Decoding[^\r\n]*\r?\n(?!\r[^\r\n\x1b]+\x1b\[K)", raw[first:])
    if first >= 0 and bare:
        problems.append("%d report lines are not followed by the progress line drawn again,"
                        " the first %r" % (len(bare), bare[0]))
    if listing(os.path.join(work, "tty")) != expected_files:
        problems.append("the run in tmux wrote other files than the run without a terminal")
    return problems


SMALL_MAIL = b"""From: a@example.org
Subject: small
Content-Type: text/plain

hello
"""

# Options, and whether the pane shows the progress line.
SMALL_TABLE = [
    ([], False),
    (["--progress"], True),
    (["--progress", "-q"], False),
    (["-q", "--progress"], False),
    (["--progress", "--no-progress"], False),
    (["--no-progress", "--progress"], True),
    (["--progress", "--stderr", "-v"], True),
]


def check_small(tmux, work, binary):
    problems = []
    mail = os.path.join(work, "small.eml")
    with open(mail, "wb") as f:
        f.write(SMALL_MAIL)
    for n, (options, shown) in enumerate(SMALL_TABLE):
        command = " ".join(shlex.quote(a) for a in
                           [binary, *options, "-i", mail, "-d", "small%d" % n])
        screen, _ = tmux.run(command, work)
        lines = shown_lines(screen)
        got = [l for l in lines if LINE.match(l)]
        if shown and (len(got) != 1 or not got[0].startswith("0.0 of 0.0 MB (100%), 1 message, 1 file")):
            problems.append("%s: the pane shows %r, not one progress line with the totals"
                            % (" ".join(options), lines))
        if not shown and lines != ["EXIT=0"]:
            problems.append("%s: the pane shows %r, not the end alone" % (" ".join(options), lines))
        if shown and "-v" in options and "Decoding filename=textfile0" not in lines:
            problems.append("%s: the report line is not whole: %r" % (" ".join(options), lines))

    # Standard input: redirected from the file its size is known, from a
    # pipe it is not.
    q = shlex.quote
    for command, start in [
            ("%s --progress -i - -d stdin < %s" % (q(binary), q(mail)),
             "0.0 of 0.0 MB (100%), 1 message, 1 file, "),
            ("cat %s | %s --progress -i - -d pipe" % (q(mail), q(binary)),
             "0.0 MB read, 1 message, 1 file, ")]:
        screen, _ = tmux.run(command, work)
        lines = shown_lines(screen)
        if len(lines) != 2 or not lines[0].startswith(start) or not lines[0].endswith(" taken"):
            problems.append("%s: the pane shows %r" % (command, lines))

    # A narrow pane: the line is cut short of its width, never wrapped.
    command = " ".join(shlex.quote(a) for a in [binary, "--progress", "-i", mail, "-d", "narrow"])
    screen, raw = tmux.run(command, work, width=30, height=10)
    drawings = re.findall(rb"\r([^\r\n\x1b]*)\x1b\[K", raw)
    if not drawings or any(len(d) > 29 for d in drawings) or \
            not drawings[-1].startswith(b"0.0 of 0.0 MB (100%), 1 mes"):
        problems.append("in a pane 30 columns wide the line was drawn as %r" % drawings)
    return problems


if __name__ == "__main__":
    sys.exit(main())
