#!/usr/bin/env python3
"""Throughput of the example mail filter behind a real Postfix: small mails
per second, from the first SMTP connection to the last mail in the Maildir.

The private Postfix instance of tests/mail_filter (root, Postfix, ClamAV and
jq: tools/install-deps.sh --mail-filter) receives COUNT copies of a 2 KB
multipart mail (a text part, an HTML part, a 1 KB base64 attachment) over
CONNECTIONS SMTP sessions at once, in three set-ups:

  postfix    no content filter: what Postfix alone delivers;
  filter     the filter with the scanner replaced by `true`: Quarvel, jq and
             the reinjection, no scanning;
  clamscan   the filter as the test runs it, clamscan with a one-signature
             database (a full database takes clamscan seconds to load per
             mail: use clamd's clamdscan there).

The filter runs at most 10 at once (the pipe service's process limit in
master.cf, as in the README). Not a test: it prints figures.

    bench/mail_filter_bench.py --binary build/release/quarvel [--count 1000]
"""
import argparse
import os
import shutil
import smtplib
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "mail_filter"))
import filter_test  # noqa: E402


def one_setup(binary, name, count, connections):
    scratch = tempfile.mkdtemp(prefix="quarvel-filter-bench-")
    os.chmod(scratch, 0o755)
    postfix = filter_test.PrivatePostfix(scratch, binary, filter_test.FILTER,
                                         scan="true" if name == "filter" else None)
    try:
        postfix.start()
        port = postfix.ports["plain" if name == "postfix" else "default"]
        mail = filter_test.CLEAN.replace(b"\n", b"\r\n")
        new = os.path.join(postfix.mail, "rcpt", "new")

        def session(n):
            with smtplib.SMTP("127.0.0.1", port, timeout=60) as smtp:
                for _ in range(n):
                    smtp.sendmail(filter_test.SENDER, [filter_test.RECIPIENT], mail)

        share = [count // connections + (i < count % connections) for i in range(connections)]
        start = time.monotonic()
        threads = [threading.Thread(target=session, args=(n,)) for n in share]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        sent = time.monotonic() - start
        delivered = 0
        deadline = start + 600
        while time.monotonic() < deadline:
            delivered = len(os.listdir(new)) if os.path.isdir(new) else 0
            if delivered >= count:
                break
            time.sleep(0.02)
        took = time.monotonic() - start
        bounced = len(postfix.maildir("sender"))
        return delivered, bounced, sent, took
    finally:
        postfix.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--setups", default="postfix,filter,clamscan")
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root, as the test does (Postfix's master starts as root)")
    print("%d mails of %d bytes, %d SMTP sessions at once, %d cores"
          % (options.count, len(filter_test.CLEAN), options.connections, os.cpu_count()))
    for name in options.setups.split(","):
        delivered, bounced, sent, took = one_setup(os.path.abspath(options.binary), name,
                                                   options.count, options.connections)
        print("%-9s %5d delivered, %d bounced, sent in %.1f s, delivered in %.1f s: "
              "%.0f mails/s" % (name, delivered, bounced, sent, took, delivered / took))
    return 0


if __name__ == "__main__":
    sys.exit(main())
