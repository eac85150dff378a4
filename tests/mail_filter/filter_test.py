#!/usr/bin/env python3
"""The mail filter of examples/mail-filter behind a real Postfix.

A private Postfix instance (its own configuration and queue directories under
a scratch directory, loopback only, high ports) hands every mail that
arrives over SMTP to the filter through the pipe transport, as the example
installs it. The filter unpacks the mail with the quarvel binary under test
and scans the files with clamscan, whose database is one signature made with
sigtool --md5 from the EICAR test string, nothing downloaded. A mail the
filter delivers is reinjected with sendmail and lands in the recipient's
Maildir; one it quarantines is bounced, and the bounce lands in the sender's
Maildir with the filter's reason in it.

Checked, one mail per row of CASES: a clean multipart mail arrives byte for
byte below the headers Postfix adds; the EICAR string as a base64 attachment,
as a uuencoded section inside a text part, inside a TNEF container and under
name="x.pdf" / filename="x.exe" is quarantined, each for the reason expected
(the file the scanner named, or the declared names); a harmless file under
two declared names, one of them executable (the one written or the other),
is quarantined, and under two names neither of which is, delivered; a mail
whose base64 attachment is cut short is quarantined on the port whose filter
keeps the default, delivered on the one configured with
QUARVEL_FILTER_ON_CUT=deliver. Afterwards the filter's temporary directory
must be empty.

Exit status: 0 passed, 1 failed, 77 skipped, with the reason on standard
output: not root (Postfix's master starts as root), Postfix, ClamAV or jq not
installed (tools/install-deps.sh --mail-filter), files cannot be given to
the postfix user (a sandbox without that right), or /etc/postfix/main.cf
exists (see SYSTEM_MAIN_CF below). With
QUARVEL_MAIL_FILTER_REQUIRED=1 in the environment (.ci/run sets it), a
reason to skip is a failure instead.

    filter_test.py --binary build/release/quarvel [--filter SCRIPT] [--keep]
"""
import argparse
import base64
import email
import email.policy
import grp
import os
import pwd
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "cli"))
import tnef_writer  # noqa: E402

FILTER = os.path.join(SOURCE, "examples", "mail-filter", "quarvel-filter")
EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")
SIGNATURE = "Quarvel-Test-EICAR"
DOMAIN = "example.test"
SENDER = "sender@" + DOMAIN
RECIPIENT = "rcpt@" + DOMAIN
WAIT_SECONDS = 120  # for every mail to be delivered or bounced
FILTER_USER = "nobody"
# Postfix's sendmail and its set-group-ID postdrop, run by the filter as an
# ordinary user, use a configuration directory other than /etc/postfix only
# when /etc/postfix/main.cf lists it. On a machine whose Postfix is installed
# unconfigured (tools/install-deps.sh --mail-filter) that file does not exist:
# the test writes it with that one setting and removes it at the end.
SYSTEM_MAIN_CF = "/etc/postfix/main.cf"
SYSTEM_MAIN_CF_TEXT = ("# Written by Quarvel's mail-filter test, removed when it ends: lets the\n"
                       "# filter's sendmail reach the test's private Postfix instance.\n"
                       "alternate_config_directories = %s\n")


class Skip(Exception):
    pass


def remove_stale_system_main_cf():
    """Removes the main.cf of a run that was killed before it could: one in
    this test's words whose scratch directory is gone."""
    try:
        with open(SYSTEM_MAIN_CF) as f:
            text = f.read()
    except OSError:
        return
    found = re.fullmatch(re.escape(SYSTEM_MAIN_CF_TEXT).replace(re.escape("%s"), "(.+)"), text)
    if found and not os.path.exists(found.group(1)):
        os.remove(SYSTEM_MAIN_CF)


def headers(message_id, subject, extra):
    return ("From: Sender <%s>\nTo: <%s>\nSubject: %s\nDate: Tue, 05 Jan 2027 06:00:00 +0000\n"
            "Message-ID: <%s@quarvel.test>\nMIME-Version: 1.0\n%s"
            % (SENDER, RECIPIENT, subject, message_id, extra)).encode()


def multipart(message_id, parts, close=True):
    """A multipart/mixed mail; each part is (header lines, body bytes)."""
    out = headers(message_id, "case " + message_id,
                  'Content-Type: multipart/mixed; boundary="=-b-="\n')
    out += b"\nThis is a multipart message.\n"
    for part_headers, body in parts:
        out += b"\n--=-b-=\n" + part_headers.encode() + b"\n" + body
    if close:
        out += b"\n--=-b-=--\n"
    return out


def b64(data):
    return base64.encodebytes(data)


def attachment(data, ctype="application/octet-stream", name=None, filename=None):
    lines = "Content-Type: " + ctype + ("; name=\"%s\"" % name if name else "") + "\n"
    if filename:
        lines += 'Content-Disposition: attachment; filename="%s"\n' % filename
    return lines + "Content-Transfer-Encoding: base64\n", b64(data)


TEXT = ("Content-Type: text/plain; charset=us-ascii\n", b"Hello,\nthe report is attached.\n")

CLEAN = multipart("clean", [
    ("Content-Type: text/plain; charset=us-ascii\n",
     # A line of one dot ends the input of a sendmail run without -i.
     b"First line.\n.\nA line after a lone dot, and one that starts with a dot:\n..x\n"),
    ("Content-Type: text/html; charset=us-ascii\n", b"<p>Hello</p>\n"),
    attachment(bytes(range(256)) * 4, name="data.bin"),
])

TNEF = tnef_writer.build([], tnef_writer.SIGNATURE, 1)
TNEF += tnef_writer.record(tnef_writer.ATT_RENDDATA,
                           tnef_writer.struct.pack("<HIHHI", 1, 0xFFFFFFFF, 0, 0, 0))
TNEF += tnef_writer.record(tnef_writer.ATT_ATTACHTITLE, b"tnef-eicar.com\0")
TNEF += tnef_writer.record(tnef_writer.ATT_ATTACHDATA, EICAR)

CUT = multipart("cut", [TEXT, ("Content-Type: application/pdf; name=\"cut.pdf\"\n"
                               "Content-Transfer-Encoding: base64\n",
                               # Cut inside a group of four characters.
                               b64(b"%PDF-1.4 " * 40)[:-7] + b"\n")], close=False)

# (message id, mail, port: "default" or "deliver-cut", expected outcome,
#  words the bounce's reason must hold)
CASES = [
    ("clean", CLEAN, "default", "delivered", None),
    ("base64", multipart("base64", [TEXT, attachment(EICAR, name="eicar.com")]),
     "default", "quarantined", "eicar.com: " + SIGNATURE),
    ("uuencode", multipart("uuencode", [
        ("Content-Type: text/plain\n",
         b"The file follows.\n\n" + tnef_writer.uuencode(EICAR, "uu-eicar.com", "644")
         + b"\nBye.\n")]),
     "default", "quarantined", "uu-eicar.com: " + SIGNATURE),
    ("tnef", multipart("tnef", [TEXT, attachment(TNEF, "application/ms-tnef",
                                                 name="winmail.dat")]),
     "default", "quarantined", "tnef-eicar.com: " + SIGNATURE),
    ("renamed-eicar", multipart("renamed-eicar", [
        TEXT, attachment(EICAR, "application/pdf", name="x.pdf", filename="x.exe")]),
     "default", "quarantined", "x.exe (declared as x.pdf)"),
    ("renamed-harmless", multipart("renamed-harmless", [
        TEXT, attachment(b"%PDF-1.4 harmless\n", "application/pdf",
                         name="invoice.pdf", filename="invoice.exe")]),
     "default", "quarantined", "invoice.exe (declared as invoice.pdf)"),
    # Written under the harmless name; a reader that prefers the Content-Type
    # name saves the executable one.
    ("renamed-reverse", multipart("renamed-reverse", [
        TEXT, attachment(b"MZ harmless\n", "application/pdf",
                         name="setup.exe", filename="setup.pdf")]),
     "default", "quarantined", "setup.pdf (declared as setup.exe)"),
    ("renamed-not-executable", multipart("renamed-not-executable", [
        TEXT, attachment(b"%PDF-1.4 harmless\n", "application/pdf",
                         name="a.pdf", filename="b.pdf")]),
     "default", "delivered", None),
    ("cut-quarantined", CUT.replace(b"<cut@", b"<cut-quarantined@"),
     "default", "quarantined", "the mail ends inside base64 data"),
    ("cut-delivered", CUT.replace(b"<cut@", b"<cut-delivered@"),
     "deliver-cut", "delivered", None),
]

# Header lines Postfix puts above a mail it delivers (smtpd's and pickup's
# Received, the pipe's Return-Path, and virtual's Return-Path and Delivered-To).
ADDED_HEADER = re.compile(rb"^(Received|Return-Path|Delivered-To|X-Original-To): |^[ \t]")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kw)


class PrivatePostfix:
    """A Postfix instance under SCRATCH, started and stopped by hand."""

    def __init__(self, scratch, binary, filter_script, scan=None):
        self.scratch = scratch
        self.conf = os.path.join(scratch, "conf")
        self.queue = os.path.join(scratch, "queue")
        self.mail = os.path.join(scratch, "mail")
        self.filter_tmp = os.path.join(scratch, "filter-tmp")
        self.log = os.path.join(scratch, "maillog")
        # "plain" has no content filter: Postfix alone, the baseline of
        # bench/mail_filter_bench.py.
        self.ports = {"default": free_port(), "deliver-cut": free_port(), "plain": free_port()}
        self.scan = scan
        self.started = False
        self.wrote_system_main_cf = False
        self.postfix_user = pwd.getpwnam("postfix")
        self.filter_user = pwd.getpwnam(FILTER_USER)
        self.filter_gid = self.filter_user.pw_gid
        # What the filter runs is installed where its user can read it,
        # whatever the permissions of the source tree.
        self.bin = os.path.join(scratch, "bin")
        os.makedirs(self.bin)
        self.quarvel = os.path.join(self.bin, "quarvel")
        self.filter = os.path.join(self.bin, "quarvel-filter")
        shutil.copy(binary, self.quarvel)
        shutil.copy(filter_script, self.filter)
        for installed in (self.quarvel, self.filter):
            os.chmod(installed, 0o755)
        self.db = os.path.join(scratch, "clamdb")
        self.make_database()

    def make_database(self):
        os.makedirs(self.db)
        sample = os.path.join(self.scratch, SIGNATURE)
        with open(sample, "wb") as f:
            f.write(EICAR)
        made = run(["sigtool", "--md5", sample], cwd=self.scratch)
        os.remove(sample)
        line = made.stdout.strip()
        if made.returncode != 0 or not line.endswith(":" + SIGNATURE):
            raise AssertionError("sigtool --md5 gave %r (%s)" % (line, made.stderr.strip()))
        with open(os.path.join(self.db, "eicar.hdb"), "w") as f:
            f.write(line + "\n")

    def configure(self):
        for d in (self.conf, self.queue, self.mail, self.filter_tmp,
                  os.path.join(self.scratch, "data")):
            os.makedirs(d)
        os.chown(os.path.join(self.scratch, "data"), self.postfix_user.pw_uid, -1)
        for d in (self.mail, self.filter_tmp):
            os.chown(d, self.filter_user.pw_uid, self.filter_gid)
        scan = self.scan or ("clamscan --database=%s --recursive --infected --no-summary"
                             % self.db)
        main_cf = f"""\
compatibility_level = 3.6
queue_directory = {self.queue}
data_directory = {self.scratch}/data
mail_owner = postfix
setgid_group = postdrop
maillog_file = {self.log}
maillog_file_prefixes = {self.scratch}
myhostname = filter-test.{DOMAIN}
mydomain = {DOMAIN}
myorigin = {DOMAIN}
mydestination =
inet_interfaces = loopback-only
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
alias_maps =
alias_database =
local_recipient_maps =
relayhost =
default_transport = error:this test sends no mail out
smtputf8_enable = no
biff = no
virtual_mailbox_domains = {DOMAIN}
virtual_mailbox_base = {self.mail}
virtual_mailbox_maps = inline:{{ {RECIPIENT}=rcpt/, {SENDER}=sender/, postmaster@{DOMAIN}=postmaster/ }}
virtual_uid_maps = static:{self.filter_user.pw_uid}
virtual_gid_maps = static:{self.filter_gid}
# One try only: a mail the filter defers comes back to its sender at once.
maximal_queue_lifetime = 0
bounce_queue_lifetime = 0
export_environment = TZ MAIL_CONFIG LANG TMPDIR={self.filter_tmp} QUARVEL={self.quarvel}
    {{ QUARVEL_FILTER_SCAN={scan} }}
"""
        service = "unix  -       n       n       -       10      pipe\n" \
                  "  flags=Rq user=%s null_sender=\n" % FILTER_USER
        argv = "%s -f ${sender} -- ${recipient}" % self.filter
        master_cf = f"""\
127.0.0.1:{self.ports['default']} inet n - n - - smtpd
  -o content_filter=quarvel-filter:dummy
127.0.0.1:{self.ports['deliver-cut']} inet n - n - - smtpd
  -o content_filter=quarvel-filter-deliver-cut:dummy
127.0.0.1:{self.ports['plain']} inet n - n - - smtpd
quarvel-filter {service}  argv={argv}
quarvel-filter-deliver-cut {service}  argv=/usr/bin/env QUARVEL_FILTER_ON_CUT=deliver {argv}
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
virtual   unix  -       n       n       -       -       virtual
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.write(main_cf)
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.write(master_cf)

    def postfix(self, *args):
        return run(["postfix", "-c", self.conf, *args])

    def start(self):
        self.configure()
        # Created only when missing (O_EXCL), and so removed only by the run
        # that wrote it.
        remove_stale_system_main_cf()
        try:
            fd = os.open(SYSTEM_MAIN_CF, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            raise Skip("%s exists (a configured Postfix): the filter's sendmail would need "
                       "it to list alternate_config_directories, which this test does not "
                       "edit" % SYSTEM_MAIN_CF)
        with os.fdopen(fd, "w") as f:
            f.write(SYSTEM_MAIN_CF_TEXT % self.conf)
        self.wrote_system_main_cf = True
        started = self.postfix("start")
        self.started = True
        if started.returncode != 0:
            raise AssertionError("postfix start failed:\n%s%s\n%s"
                                 % (started.stdout, started.stderr, self.read_log()))
        deadline = time.monotonic() + 30
        for port in self.ports.values():
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=2).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise AssertionError("smtpd never listened on port %d\n%s"
                                             % (port, self.read_log()))
                    time.sleep(0.1)

    def master_pid(self):
        try:
            with open(os.path.join(self.queue, "pid", "master.pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def stop(self):
        if self.wrote_system_main_cf:
            os.remove(SYSTEM_MAIN_CF)
            self.wrote_system_main_cf = False
        if not self.started:
            return
        pid = self.master_pid()
        self.postfix("stop")
        # The master ends its children before it goes; wait for it, and end
        # it (and so them) outright when it does not.
        deadline = time.monotonic() + 20
        while pid is not None and time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.1)
        if pid is not None:
            os.kill(pid, signal.SIGKILL)

    def read_log(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return "(no mail log)"

    def maildir(self, box):
        new = os.path.join(self.mail, box, "new")
        out = []
        if os.path.isdir(new):
            for name in sorted(os.listdir(new)):
                with open(os.path.join(new, name), "rb") as f:
                    out.append(f.read())
        return out


def send(postfix, port_name, mail):
    with smtplib.SMTP("127.0.0.1", postfix.ports[port_name], timeout=30) as smtp:
        # On the wire as SMTP has it, CR LF: smtplib sends bytes as they
        # stand and ends data not ending in CR LF with one more line.
        smtp.sendmail(SENDER, [RECIPIENT], mail.replace(b"\n", b"\r\n"))


def message_id_of(mail_bytes):
    found = re.search(rb"^Message-ID: <([^@>]+)@quarvel.test>", mail_bytes, re.M | re.I)
    return found.group(1).decode() if found else None


def bounced_ids(bounce):
    """The message ids of the mails a bounce returns, and its diagnostic: the
    filter's output, as the pipe transport reports it."""
    msg = email.message_from_bytes(bounce, policy=email.policy.compat32)
    ids = []
    for part in msg.walk():
        if part.get_content_type() in ("message/rfc822", "text/rfc822-headers"):
            payload = part.get_payload()
            raw = (payload[0].as_bytes() if isinstance(payload, list)
                   else part.get_payload(decode=True) or b"")
            found = message_id_of(raw)
            if found:
                ids.append(found)
    unfolded = re.sub(rb"\r?\n[ \t]+", b" ", bounce).decode("utf-8", "replace")
    diagnostic = " | ".join(sorted(set(re.findall(r"^Diagnostic-Code: (.*)$", unfolded, re.M))))
    return ids, " ".join(diagnostic.split())


def check_delivered(original, delivered):
    """DELIVERED must be ORIGINAL below header lines that Postfix added."""
    if not delivered.endswith(original):
        return "the delivered mail is not the mail sent below Postfix's headers"
    for line in delivered[:len(delivered) - len(original)].splitlines():
        if not ADDED_HEADER.match(line):
            return "a header line that Postfix does not add: %r" % line
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, help="the quarvel binary under test")
    parser.add_argument("--filter", default=FILTER, help="the filter script (default: the example)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    options = parser.parse_args()

    required = os.environ.get("QUARVEL_MAIL_FILTER_REQUIRED") == "1"
    # A run ended from outside (a ctest timeout, ^C) still stops Postfix and
    # removes what it wrote, in the finally below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    scratch = tempfile.mkdtemp(prefix="quarvel-mail-filter-")
    os.chmod(scratch, 0o755)
    postfix = None
    try:
        if os.geteuid() != 0:
            raise Skip("not root: Postfix's master process must start as root")
        for tool in ("postfix", "sendmail", "postdrop", "clamscan", "sigtool", "jq"):
            if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin"):
                raise Skip("%s not installed (tools/install-deps.sh --mail-filter)" % tool)
        os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin"
        try:
            pwd.getpwnam("postfix")
            grp.getgrnam("postdrop")
            pwd.getpwnam(FILTER_USER)
        except KeyError as e:
            raise Skip("no user or group %s" % e)
        probe = os.path.join(scratch, "probe")
        open(probe, "w").close()
        try:
            os.chown(probe, pwd.getpwnam("postfix").pw_uid, grp.getgrnam("postdrop").gr_gid)
        except OSError as e:
            raise Skip("files cannot be given to the postfix user here: %s" % e)
        os.remove(probe)

        postfix = PrivatePostfix(scratch, options.binary, options.filter)
        postfix.start()
        for message_id, mail, port, _, _ in CASES:
            send(postfix, port, mail)

        # Every mail either reaches the recipient's Maildir or comes back in
        # a bounce to the sender's.
        outcome = {}
        deadline = time.monotonic() + WAIT_SECONDS
        while len(outcome) < len(CASES) and time.monotonic() < deadline:
            for delivered in postfix.maildir("rcpt"):
                outcome.setdefault(message_id_of(delivered), ("delivered", delivered))
            for bounce in postfix.maildir("sender"):
                ids, reason = bounced_ids(bounce)
                for found in ids:
                    outcome.setdefault(found, ("bounced", reason))
            time.sleep(0.2)

        failures = []
        for message_id, mail, _, expected, words in CASES:
            got = outcome.get(message_id)
            if got is None:
                failures.append("%s: neither delivered nor bounced in %d s"
                                % (message_id, WAIT_SECONDS))
            elif expected == "delivered":
                if got[0] != "delivered":
                    failures.append("%s: bounced, not delivered: %s" % (message_id, got[1]))
                else:
                    wrong = check_delivered(mail, got[1])
                    if wrong:
                        failures.append("%s: %s" % (message_id, wrong))
            elif got[0] != "bounced":
                failures.append("%s: delivered, not quarantined" % message_id)
            elif "quarantined: " not in got[1] or words not in got[1]:
                failures.append("%s: bounced without the reason %r: %s"
                                % (message_id, words, got[1]))
        left = os.listdir(postfix.filter_tmp)
        if left:
            failures.append("the filter left files in its temporary directory: %s" % left)
        if failures:
            print("\n".join(failures))
            # What the filter said, and what went wrong, from the mail log.
            print("--- mail log (filter runs, warnings, errors)")
            for line in postfix.read_log().splitlines():
                if re.search(r"/pipe\[|fatal|warning|error|panic", line):
                    print(line)
            return 1
        print("every one of the %d mails was delivered or quarantined as expected" % len(CASES))
        return 0
    except Skip as reason:
        print("SKIPPED: the mail-filter test cannot run Postfix here: %s" % reason)
        if required:
            print("QUARVEL_MAIL_FILTER_REQUIRED=1: a skip is a failure")
            return 1
        return 77
    finally:
        if postfix is not None:
            postfix.stop()
        if options.keep:
            print("scratch directory kept: %s" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
