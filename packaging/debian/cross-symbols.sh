#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Lays out, for dpkg-shlibdeps, the libraries a cross-built program needs with a symbols file
# that says which release of each library package every symbol needs, so that the package's
# dependencies carry versions as a native build's do:
#   cross-symbols.sh OBJDUMP ARCH LIBRARY-DIR ROOT PROGRAM...
# ROOT becomes a package build tree (ROOT/DEBIAN/symbols, the libraries under
# ROOT/LIBRARY-DIR), which dpkg-shlibdeps prefers to the installed packages.
#
# The cross toolchain's library packages (libstdc++6-ARCH-cross and the like) have no symbols
# file, or one that names themselves, and shlibs that name no version or the release itself:
# libstdc++6 would come with no version, libc6 with 2.36 where the programs need 2.34. The
# build machine's packages of the same releases have symbols files. A symbol's entry there
# applies wherever the cross library has the same symbol in the same version node; any other
# symbol needs the release that introduced its node, which those files also give (the entry
# NODE@NODE). Architectures differ only there: arm64's C library begins at GLIBC_2.17.
set -eu
objdump=${1:?objdump} arch=${2:?Debian architecture} libdir=${3:?library dir} root=${4:?root}
shift 4
mkdir -p "$root/DEBIAN" "$root$libdir"
: >"$root/DEBIAN/symbols"
for soname in $("$objdump" -p "$@" | awk '$1 == "NEEDED" { print $2 }' | sort -u); do
  library=$(realpath "$libdir/$soname")
  owner=$(dpkg-query -S "$library" | sed -n 's/^\([^:]*\): .*/\1/p' | head -n 1)
  package=${owner%-"$arch"-cross}
  [ -n "$owner" ] && [ "$package" != "$owner" ] || { echo "$library is not in a -$arch-cross package ($owner)" >&2; exit 1; }
  symbols=$(dpkg-query --control-path "$package" symbols 2>/dev/null) || true
  [ -n "$symbols" ] || { echo "the build machine's $package has no symbols file (apt-get install $package)" >&2; exit 1; }
  cp "$library" "$root$libdir/$soname"
  echo "$soname $package #MINVER#" >>"$root/DEBIAN/symbols"
  "$objdump" -w -T "$library" | awk -v symbols="$symbols" '
    BEGIN {
      while ((getline line < symbols) > 0) {
        if (line !~ /^ [^ ]+@[^ ]+ /) continue
        split(line, f, " ")
        known[f[1]] = f[2]
        split(f[1], s, "@")
        if (s[1] == s[2] && !(s[2] in introduced)) introduced[s[2]] = f[2]
      }
    }
    # Address, 7 flag characters, then section, size, version and name; only defined, global
    # symbols with a version count.
    /^[0-9a-f]+ / {
      flags = substr($0, index($0, " ") + 1, 7)
      n = split(substr($0, index($0, " ") + 9), f, " ")
      if (n != 4 || f[1] == "*UND*" || substr(flags, 1, 1) == "l") next
      node = f[3]; gsub(/[()]/, "", node)
      symbol = f[4] "@" node
      if (symbol in known) print " " symbol " " known[symbol]
      else if (node in introduced) print " " symbol " " introduced[node]
    }' | sort -u >>"$root/DEBIAN/symbols"
done
