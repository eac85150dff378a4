#!/usr/bin/env python3
"""What a start of the static release binary costs beyond any program's.

  startup_test.py --binary build/release/quarvel

The program runs once per mail, so its start counts. Checked:

1. The binary is static and not position-independent: no program interpreter
   (dynamic loader), no dynamic section, fixed addresses (nothing to relocate).
2. Unpacking a small multipart mail runs no more CPUID instructions than an
   empty static C program built here with the same C library. On a virtual
   machine every CPUID traps to the hypervisor (microseconds each), and the C
   library's own detection at start is the part no program avoids; a second
   detection (the compiler runtime's, std::random_device's, libcrypto's) shows
   up as extra instructions.
3. A run with --json does run libcrypto's detection (so that the hashes use
   the processor's SHA instructions), and its hashes are right.

CPUID instructions are counted with gdb, a breakpoint on each one that
objdump finds in the binary. Exit status 77 (a skip) when gdb, objdump or a C
compiler with a static C library is missing, or gdb cannot run the program.
"""
import argparse
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SKIP = 77

MAIL = (b"From: <a@example.com>\nTo: <b@example.org>\nSubject: start\n"
        b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n"
        b"--b1\nContent-Type: text/plain\n\nsome text\nmore text\n\n"
        b"--b1\nContent-Type: application/octet-stream; name=\"d.bin\"\n"
        b"Content-Transfer-Encoding: base64\n\nAAECAwQFBgcICQoLDA0ODxAREhM=\n"
        b"--b1--\n")


def elf_facts(path):
    """(e_type, program header types) of a 64-bit little-endian ELF file."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2 or head[5] != 1:
            sys.exit("startup_test: %s is not a 64-bit little-endian ELF file" % path)
        e_type = struct.unpack_from("<H", head, 16)[0]
        phoff = struct.unpack_from("<Q", head, 32)[0]
        phentsize, phnum = struct.unpack_from("<HH", head, 54)
        types = []
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            types.append(struct.unpack("<I", f.read(4))[0])
    return e_type, types


def cpuid_hits(binary, args, workdir):
    """Function name of every CPUID executed by one run, or None when gdb
    cannot run the program."""
    dump = subprocess.run(["objdump", "-d", "--no-show-raw-insn", binary],
                          capture_output=True, text=True, check=True).stdout
    sites = []
    function = "?"
    for line in dump.splitlines():
        if line.endswith(">:") and " <" in line:
            function = line.split(" <", 1)[1][:-2]
        elif line.rstrip().endswith("\tcpuid") or line.rstrip().endswith(" cpuid"):
            sites.append((line.split(":", 1)[0].strip(), function))
    script = os.path.join(workdir, "count.gdb")
    with open(script, "w") as f:
        f.write("set pagination off\nset confirm off\n")
        for address, function in sites:
            f.write("break *0x%s\ncommands\nsilent\nprintf \"CPUID-AT %s\\n\"\ncontinue\nend\n"
                    % (address, function))
        f.write("run\nquit\n")
    run = subprocess.run(["gdb", "-q", "-batch", "-nx", "-x", script, "--args", binary] + args,
                         capture_output=True, text=True, cwd=workdir, timeout=300)
    if "exited normally" not in run.stdout and "exited with code" not in run.stdout:
        return None
    return [line.split(" ", 1)[1] for line in run.stdout.splitlines()
            if line.startswith("CPUID-AT ")]


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    failures = []

    # 1. Static, not PIE.
    ET_EXEC, PT_DYNAMIC, PT_INTERP = 2, 2, 3
    e_type, types = elf_facts(binary)
    if e_type != ET_EXEC:
        failures.append("the binary is position-independent (ELF type %d, not ET_EXEC)" % e_type)
    if PT_INTERP in types or PT_DYNAMIC in types:
        failures.append("the binary is dynamically linked (it has a program interpreter "
                        "or a dynamic section)")

    for tool in ("gdb", "objdump", "cc"):
        if shutil.which(tool) is None:
            return skip("no %s on this machine" % tool, failures)

    with tempfile.TemporaryDirectory(prefix="quarvel-startup-") as work:
        empty_c = os.path.join(work, "empty.c")
        empty = os.path.join(work, "empty")
        with open(empty_c, "w") as f:
            f.write("int main(void) { return 0; }\n")
        built = subprocess.run(["cc", "-O2", "-static", "-o", empty, empty_c],
                               capture_output=True, text=True)
        if built.returncode != 0:
            return skip("no static C library to build the reference program\n" + built.stderr,
                        failures)
        mail = os.path.join(work, "mail.eml")
        with open(mail, "wb") as f:
            f.write(MAIL)

        # 2. No CPUID beyond the C library's own start-up.
        reference = cpuid_hits(empty, [], work)
        plain = cpuid_hits(binary, ["-i", mail, "-d", os.path.join(work, "out")], work)
        if reference is None or plain is None:
            return skip("gdb cannot run the programs here (ptrace not permitted?)", failures)
        if not os.path.exists(os.path.join(work, "out", "d.bin")):
            failures.append("the run under gdb did not unpack d.bin")
        if len(plain) > len(reference):
            extra = sorted(set(plain) - set(reference)) or sorted(set(plain))
            failures.append("one unpack runs %d CPUID instructions, an empty static program %d; "
                            "functions running them: %s" % (len(plain), len(reference),
                                                            ", ".join(extra)))

        # 3. With --json, libcrypto's detection runs, and the hashes are right.
        manifest = os.path.join(work, "m.jsonl")
        with_json = cpuid_hits(binary, ["-i", mail, "-d", os.path.join(work, "outj"),
                                        "--json", manifest], work)
        if with_json is None or not any("OPENSSL" in name for name in with_json):
            failures.append("a run with --json did not run libcrypto's CPU detection "
                            "(functions with CPUID run: %s)" % sorted(set(with_json or [])))
        try:
            with open(manifest) as f:
                records = [json.loads(line) for line in f if line.strip()]
        except (OSError, ValueError) as e:
            records = []
            failures.append("no manifest from the run with --json (%s)" % e)
        for record in records:
            if record.get("type") != "file":
                continue
            with open(os.path.join(work, "outj", record["name"]), "rb") as f:
                want = hashlib.sha256(f.read()).hexdigest()
            if record.get("sha256") != want:
                failures.append("manifest hash of %s is %s, the file's is %s"
                                % (record["name"], record.get("sha256"), want))
        if not any(r.get("type") == "file" for r in records):
            failures.append("the manifest names no file")
    return report(failures)


def skip(reason, failures):
    """A skip, unless the checks already made have failed."""
    if failures:
        return report(failures)
    print("startup_test: SKIP: " + reason)
    return SKIP


def report(failures):
    for failure in failures:
        print("startup_test: FAIL: " + failure)
    if not failures:
        print("startup_test: the static binary starts with no detection of its own")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
