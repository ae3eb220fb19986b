#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints how many calls a callgrind run made to the functions named.

    callgrind_calls.py CALLGRIND_OUT NAME...

callgrind writes a call as a "cfn=" line naming the callee, then a "calls=N ..." line. Names
are compressed: the first mention of a function is "(id) name", later ones "(id)" alone, and
fn= and cfn= share one table.
"""
import re
import sys


def main():
    path, wanted = sys.argv[1], set(sys.argv[2:])
    names = {}
    total = 0
    counting = False
    mention = re.compile(r"\((\d+)\)(?: (.*))?$")
    with open(path, errors="replace") as counts:
        for line in counts:
            if line.startswith(("fn=", "cfn=")):
                key, _, rest = line.rstrip("\n").partition("=")
                m = mention.match(rest)
                if m:
                    if m.group(2) is not None:
                        names[m.group(1)] = m.group(2)
                    name = names.get(m.group(1), "")
                else:
                    name = rest
                counting = key == "cfn" and name in wanted
            elif line.startswith("calls=") and counting:
                total += int(line[len("calls="):].split()[0])
                counting = False
    print(total)


if __name__ == "__main__":
    main()
