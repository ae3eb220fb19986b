#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Prints the commit the tree was made from and the commit's time, "HASH EPOCH": the packages'
# and images' time stamps and their revision label come from it, so that one commit builds the
# same bytes from a checkout and from `git archive`.
#   commit.sh SOURCE-DIR
# A tree from `git archive` has no history but carries both in packaging/commit (export-subst,
# .gitattributes); a checkout holds the placeholder there and asks git. A tree that is
# neither has no commit: "unknown" and the date of the changelog's top entry.
set -eu
src=${1:?source dir}
line=$(head -n 1 "$src/packaging/commit" 2>/dev/null || true)
if printf '%s\n' "$line" | grep -Eqx '[0-9a-f]{40} [0-9]+'; then
  echo "$line"
  exit 0
fi
# Only the tree's own history: unpacked inside another repository, it must not take that
# repository's commit.
if top=$(git -C "$src" rev-parse --show-toplevel 2>/dev/null) && [ "$top" -ef "$src" ]; then
  git -C "$src" log -1 --format='%H %ct'
  exit 0
fi
when=$(sed -n 's/^ -- [^>]*>  //p' "$src/packaging/debian/changelog" | head -n 1)
echo "unknown $(date -u -d "$when" +%s)"
