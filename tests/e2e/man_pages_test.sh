#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The built manual pages render with man (groff underneath) without a single warning, the way
# lintian renders them; they have the sections an operator looks for; and vostrane(8)'s limits
# and time-outs are README.md's, word for word.
#   MAN-FOLDER README
set -euo pipefail
dir=${1:?folder of the built pages} readme=${2:?README.md}
command -v man >/dev/null || { echo "skipped: man is not installed (apt-get install man-db)"; exit 77; }
command -v scdoc >/dev/null || { echo "skipped: scdoc is not installed, so no pages were built (apt-get install scdoc)"; exit 77; }

render() {  # PAGE: its text, on lines wide enough that nothing is broken or hyphenated
  LC_ALL=C.UTF-8 MANWIDTH=1000 man -E UTF-8 -l "$1" 2>/dev/null
}
warnings() {  # PAGE: everything man and groff say about it, rendered as lintian does
  LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$1" 2>&1 >/dev/null
}
squash() { tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }

# The check itself must be able to fail: a page with an unknown request and a bad escape.
printf '.TH BROKEN 8\n.SH NAME\nbroken\n.XY\n\\[nonesuch]\n' >"${TMPDIR:-/tmp}/broken.$$.8"
control=$(warnings "${TMPDIR:-/tmp}/broken.$$.8"); rm -f "${TMPDIR:-/tmp}/broken.$$.8"
[ -n "$control" ] || { echo "man --warnings reports nothing on a broken page: the check would prove nothing"; exit 1; }

status=0
for page in vostrane.8 vostrane-tools.8; do
  [ -f "$dir/$page" ] || { echo "$dir/$page was not built"; status=1; continue; }
  said=$(warnings "$dir/$page")
  if [ -n "$said" ]; then echo "$page: man and groff warn:"; printf '%s\n' "$said" | sed 's/^/  /'; status=1; fi
  text=$(render "$dir/$page")
  echo "$page: $(wc -l <<<"$text") lines, sections: $(grep -E '^[A-Z][A-Z -]+$' <<<"$text" | tr '\n' ',' | sed 's/,$//; s/,/, /g')"
done

text=$(render "$dir/vostrane.8")
for section in NAME SYNOPSIS DESCRIPTION ROUTES 'LIMITS AND TIME-OUTS' SIGNALS LOG 'EXIT STATUS' EXAMPLES 'SEE ALSO'; do
  grep -qx "$section" <<<"$text" || { echo "vostrane.8 has no $section section"; status=1; }
done
for text_wanted in '/static/error.css' '/maintenance' '/error/NNN' 'SIGTERM' 'Starting Server at :6660' \
                   'journalctl -u vostrane' 'proxy_pass http://127.0.0.1:6660'; do
  grep -qF "$text_wanted" <<<"$text" || { echo "vostrane.8 does not mention $text_wanted"; status=1; }
done

# README's bullets and the page's, both as plain words.
readme_limits=$(awk '/^## Limits and time-outs$/ { on = 1; next } on && /^#/ { exit } on' "$readme" |
                sed 's/`//g; s/^- /• /' | squash)
page_limits=$(awk '$0 == "LIMITS AND TIME-OUTS" { on = 1; next } on && /^[A-Z]/ { exit } on' <<<"$text" | squash)
if [ -z "$readme_limits" ] || [ "$readme_limits" != "$page_limits" ]; then
  echo "vostrane.8's limits and time-outs differ from README.md's:"
  echo "  README: $readme_limits"
  echo "  page:   $page_limits"
  status=1
else
  echo "vostrane.8's limits and time-outs are README.md's ($(grep -o '•' <<<"$page_limits" | wc -l) items)"
fi
exit $status
