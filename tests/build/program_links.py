#!/usr/bin/python3
"""Each program records as needed only the shared libraries it calls: `ldd -u -r` names no
unused direct dependency, so a program does not load (and map, and relocate at every start) a
library that only the engine's other objects call. With the programs' allocator, jemalloc stays
needed although no program calls it by name.

The sanitizers' runtime asks the linker itself for the C library's compatibility stubs
(libpthread, librt, libdl: empty since glibc 2.34) and libm; those are not our link lines.

No program loads a TLS, Kerberos or LDAP library (nor SSH's, SASL's or the crypto libraries
they stand on), nor Qt's network module, which Debian builds with Kerberos (GSSAPI) linked in:
the engine sends nothing over a network, and the window's feedback form is posted by a module
of its own that the window loads only when the user sends feedback.

usage: program_links.py [--allocator] PROGRAM...
"""
import os
import re
import subprocess
import sys

# Libraries the toolchain adds to a sanitizer build's link line on its own.
TOOLCHAIN_ADDED = re.compile(r"/lib(pthread|rt|dl|m)\.so\.\d+$")


def unused_dependencies(program):
    r = subprocess.run(["ldd", "-u", "-r", program], capture_output=True, text=True)
    listed = [line.strip() for line in r.stdout.splitlines()[1:] if line.strip()]
    return [lib for lib in listed if not TOOLCHAIN_ADDED.search(lib)]


# Libraries of network security: TLS and its crypto, Kerberos and GSSAPI, LDAP, SASL, SSH.
NETWORK_SECURITY = re.compile(
    r"^lib(ssl|crypto|gnutls|nettle|hogweed|tasn1|p11-kit|krb5|krb5support|k5crypto|gssapi_krb5|"
    r"com_err|keyutils|ldap|ldap_r|lber|sasl2|ssh|ssh2|curl|Qt6Network)[-.]")


def loaded(path):
    """Name -> path of every library the loader maps for PATH, as `ldd` lists them."""
    out = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    libs = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+)\s+=>\s+(\S+)", line)
        if m:
            libs[m.group(1)] = m.group(2)
    return libs


def network_security_libraries(program):
    return sorted(n for n in loaded(program) if NETWORK_SECURITY.match(n))


def needed(program):
    out = subprocess.run(["readelf", "-d", program], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def main(argv):
    args = argv[1:]
    allocator = "--allocator" in args
    programs = [a for a in args if a != "--allocator"]
    if not programs:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    failed = False
    for program in programs:
        name = os.path.basename(program)
        libs = needed(program)
        print("%s needs %d: %s" % (name, len(libs), " ".join(libs)))
        unused = unused_dependencies(program)
        if unused:
            print("FAIL: %s records libraries it does not call: %s" % (name, " ".join(unused)))
            failed = True
        security = network_security_libraries(program)
        if security:
            print("FAIL: %s loads network security libraries: %s" % (name, " ".join(security)))
            failed = True
        if allocator and not any(lib.startswith("libjemalloc.so") for lib in libs):
            print("FAIL: %s does not need libjemalloc.so: it would run on the C library's malloc" % name)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
