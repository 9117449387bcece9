#!/usr/bin/env bash
# man_page.sh PAGE [PROGRAM]: man renders PAGE without a warning, and the
# options its OPTIONS section names are exactly those PROGRAM --help lists;
# without PROGRAM (a program that takes no options) the page has no OPTIONS.
set -euo pipefail
page=$1 program=${2:-}
rendered=$(mktemp)
trap 'rm -f "$rendered"' EXIT
warnings=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$rendered")
[ -z "$warnings" ] || { echo "$page: man says: $warnings"; exit 1; }
grep -q '^NAME$' "$rendered" || { echo "$page: rendered without a NAME section"; exit 1; }

# Option words: "-x" or "--word" at the start of a word (not "step-over").
options() { { grep -oE '(^|[][ |,(])--?[a-z][a-z0-9-]*' || true; } | sed -E 's/^[][ |,(]//' | sort -u; }
in_page=$(sed -n '/^OPTIONS$/,/^[A-Z]/{/^[A-Z]/d;p}' "$rendered" | options)
if [ -z "$program" ]; then
  [ -z "$in_page" ] || { echo "$page: options for a program that takes none:" $in_page; exit 1; }
  exit 0
fi
in_help=$("$program" --help | options)
[ -n "$in_help" ] || { echo "$program --help lists no option"; exit 1; }
if [ "$in_page" != "$in_help" ]; then
  echo "$page and $program --help disagree (< only in the page, > only in --help):"
  diff <(echo "$in_page") <(echo "$in_help") | grep '^[<>]'
  exit 1
fi
