#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The package's licence and addresses: LICENSE is the Apache License 2.0 as Debian ships it,
packaging/debian/copyright parses as a machine-readable (DEP-5) file whose every Files licence
has its text, and each built .deb carries that copyright file. Neither the source stanza in
packaging/debian/control, nor the copyright file, nor a .deb names an address for the sources
(Homepage, Vcs-*, the copyright's Source): they are the tree the package was built from.
The packages for each architecture depend on the same packages at the same versions.
Usage: package_metadata_test.py SOURCE-DIR PACKAGE-BUILD-FOLDER..."""
import pathlib
import subprocess
import sys

try:
    from debian import copyright, deb822
except ImportError:
    print("skipped: python3-debian is not installed (apt-get install python3-debian)")
    sys.exit(77)

src = pathlib.Path(sys.argv[1])
failures = []


def expect(condition, what):
    print(("ok: " if condition else "FAILED: ") + what)
    if not condition:
        failures.append(what)


licence = (src / "LICENSE").read_text()
common = pathlib.Path("/usr/share/common-licenses/Apache-2.0")
if common.exists():
    expect(licence == common.read_text(), "LICENSE is /usr/share/common-licenses/Apache-2.0 word for word")
expect("Apache License\n                           Version 2.0, January 2004" in licence and
       "END OF TERMS AND CONDITIONS" in licence, "LICENSE is the Apache License 2.0, terms to the end")

text = (src / "packaging/debian/copyright").read_text()
parsed = copyright.Copyright(text.splitlines(True), strict=True)
names = {p.license.synopsis for p in parsed.all_license_paragraphs()}
for files in parsed.all_files_paragraphs():
    synopsis = files.license.synopsis
    expect(files.license.text or synopsis in names, f"Files {' '.join(files.files)}: the text of {synopsis} is given")
expect(parsed.find_files_paragraph("src/main.cpp").license.synopsis == "Apache-2.0", "the sources are under Apache-2.0")
expect("/usr/share/common-licenses/Apache-2.0" in text, "copyright points at Debian's copy of the licence")

(control,) = deb822.Deb822.iter_paragraphs((src / "packaging/debian/control").read_text().splitlines(True))
addresses = ("Homepage", "Vcs-Browser", "Vcs-Git")
for field in addresses:
    expect(field not in control, f"the source stanza has no {field} field")
expect(parsed.header.source is None, "copyright names no Source")

depends = {}
for build in sys.argv[2:]:
    debs = sorted(pathlib.Path(build, "deb").glob("vostrane_*.deb"))
    expect(len(debs) == 1, f"one package in {build}/deb")
    for deb in debs:
        fields = subprocess.run(["dpkg-deb", "-f", str(deb)], capture_output=True, text=True, check=True).stdout
        (shipped_control,) = deb822.Deb822.iter_paragraphs(fields.splitlines(True))
        named = [f for f in shipped_control if f in addresses or f.startswith("Vcs-")]
        expect(not named, f"{deb.name}: no address field ({', '.join(named) or 'none'})")
        depends[shipped_control["Architecture"]] = shipped_control["Depends"]
        unversioned = [d for d in shipped_control["Depends"].split(", ") if "(" not in d]
        expect(not unversioned, f"{deb.name}: every dependency has a version: {shipped_control['Depends']}")
        shipped = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True, check=True).stdout
        listed = subprocess.run(["tar", "-xO", "./usr/share/doc/vostrane/copyright"], input=shipped,
                                capture_output=True, check=True).stdout.decode()
        expect(listed == text, f"{deb.name}: /usr/share/doc/vostrane/copyright is packaging/debian/copyright")

# The two are built from the same sources with the same releases of the compiler and the C
# library, so they need the same releases of the libraries.
if len(depends) > 1:
    expect(len(set(depends.values())) == 1, "the packages of " + " and ".join(sorted(depends)) +
           " have the same dependencies: " + "; ".join(f"{a}: {d}" for a, d in sorted(depends.items())))

sys.exit(1 if failures else 0)
