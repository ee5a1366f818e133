#!/usr/bin/env bash
# Peak memory of a dry run on a large staff file, against the file's size.
#
#   bench/peak_memory.sh STAFFSYNC_BINARY STAFF_FILE
#
# Runs `staffsync process-users --dry-run -f STAFF_FILE --token x` (with the
# office mapping from STAFF_FILE.departments when gen_staff.py left one) in a
# scratch folder, so that the run log lands there, and prints the peak
# resident size that /usr/bin/time reports, the file size and their ratio.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 STAFFSYNC_BINARY STAFF_FILE" >&2
  exit 2
fi
bin=$(realpath "$1")
file=$(realpath "$2")

# No deactivation limit: the file is a whole large company's.
args=(process-users --dry-run -f "$file" --token x --max-deactivations=0)
if [ -f "$file.departments" ]; then
  args+=(--departments-jira "$(cat "$file.departments")")
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
report="$scratch/time.txt"
# The generated company has unmapped offices: its error list is not empty,
# and the run ends with status 2, as a real one would.
status=0
(cd "$scratch" && /usr/bin/time -v -o "$report" "$bin" "${args[@]}" > /dev/null) || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then
  echo "peak_memory: the dry run ended with status $status" >&2
  exit 1
fi

peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$report")
size=$(stat -c %s "$file")
awk -v kb="$peak_kb" -v size="$size" -v f="$file" 'BEGIN {
  peak = kb * 1024
  printf "dry run on %s: file %.1f MB, peak RSS %.1f MB, ratio %.2f\n", f, size / 1e6, peak / 1e6, peak / size
}'
