#!/usr/bin/env python3
"""The library as an embedder gets it: installs the build into a scratch
prefix, builds examples/unpack_to_dir.cpp against that installation through
`pkg-config --cflags --libs quarvel` alone, runs it on examples/sample.eml
and checks what it prints against the files on disk and against the
installed program's manifest (--json) of the same mail."""
import argparse
import json
import os
import shlex
import subprocess
import sys
import tempfile


def fail(text):
    print("example_test: " + text, file=sys.stderr)
    sys.exit(1)


def run(command, env=None):
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        fail("%s exited with %d\n%s%s" % (shlex.join(command), done.returncode, done.stdout,
                                          done.stderr))
    return done.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--libdir", required=True)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="quarvel-example-") as scratch:
        prefix = os.path.join(scratch, "prefix")
        run([args.cmake, "--install", args.build_dir, "--prefix", prefix])
        for part in (os.path.join(args.libdir, "libquarvel.a"), "include/quarvel/quarvel.h",
                     os.path.join(args.libdir, "pkgconfig/quarvel.pc")):
            if not os.path.isfile(os.path.join(prefix, part)):
                fail("cmake --install did not install " + part)

        # Only the installation: the package's own search path is not used.
        env = dict(os.environ)
        env["PKG_CONFIG_PATH"] = os.path.join(prefix, args.libdir, "pkgconfig")
        env["PKG_CONFIG_LIBDIR"] = env["PKG_CONFIG_PATH"]
        flags = shlex.split(run(["pkg-config", "--cflags", "--libs", "quarvel"], env=env))
        if any(args.build_dir in f or os.path.join(args.source_dir, "src") in f for f in flags):
            fail("pkg-config names the build or source tree: " + " ".join(flags))

        program = os.path.join(scratch, "unpack_to_dir")
        source = os.path.join(args.source_dir, "examples", "unpack_to_dir.cpp")
        run([args.cxx, "-std=c++17", "-Wall", "-Wextra", "-Werror", source, *flags, "-o",
             program])

        mail = os.path.join(args.source_dir, "examples", "sample.eml")
        out = os.path.join(scratch, "out")
        printed = run([program, mail, out])
        listed = []
        for line in printed.splitlines():
            fields = line.split("\t")
            if len(fields) != 3:
                fail("not a line of path, type and size: %r" % line)
            listed.append((fields[0], fields[1], int(fields[2])))

        on_disk = sorted(os.listdir(out))
        if sorted(path for path, _, _ in listed) != on_disk:
            fail("listed %s, on disk %s" % ([p for p, _, _ in listed], on_disk))
        for path, _, size in listed:
            actual = os.path.getsize(os.path.join(out, path))
            if actual != size:
                fail("%s: listed with %d bytes, %d on disk" % (path, size, actual))

        # The installed program's manifest of the same run: the same files
        # in the same order, with the same content types.
        manifest = os.path.join(scratch, "run.jsonl")
        run([os.path.join(prefix, "bin", "quarvel"), "-i", mail, "-d",
             os.path.join(scratch, "cli"), "--json", manifest])
        expected = []
        with open(manifest) as records:
            for text in records:
                record = json.loads(text)
                if record["type"] == "file" and record["kept"]:
                    expected.append((record["path"], record["content_type"] or "-",
                                     record["size"]))
        if listed != expected:
            fail("the example listed %s, the manifest %s" % (listed, expected))
        if len(listed) < 3:
            fail("the sample gave only %d files" % len(listed))
        print("example_test: %d files listed, checked against the disk and the manifest"
              % len(listed))


if __name__ == "__main__":
    main()
