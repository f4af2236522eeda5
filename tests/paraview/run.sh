#!/bin/sh
# Runs xdmf_check.py in pvpython under a virtual X server of its own:
# run.sh XVFB_RUN PVPYTHON. The server number starts from one drawn from this
# process's id, so that runs started at the same moment on a shared machine
# (xvfb-run -a alone starts every one at :99) do not take the same display.
# A server that does not take the connection (on a busy machine it can fail
# to start: "bad X server connection") is tried four times more on other
# numbers, after a pause; any other failure is the check's and ends it at
# once.
set -u
here=$(dirname "$0")
out=$(mktemp)
xerr=$(mktemp)
trap 'rm -f "$out" "$xerr"' EXIT
for try in 1 2 3 4 5; do
    "$1" -a -n $((100 + ($$ + 300 * try) % 900)) -e "$xerr" "$2" "$here/xdmf_check.py" >"$out" 2>&1
    status=$?
    cat "$out"
    [ "$status" -ne 0 ] && grep -q 'bad X server connection' "$out" || exit "$status"
    echo "run.sh: the X server did not take the connection (try $try); its log:" >&2
    cat "$xerr" >&2
    sleep "$try"
done
exit "$status"
