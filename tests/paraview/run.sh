#!/bin/sh
# Runs xdmf_check.py in pvpython under a virtual X server of its own:
# run.sh XVFB_RUN PVPYTHON. The server number starts from one drawn from this
# process's id, so that runs started at the same moment on a shared machine
# (xvfb-run -a alone starts every one at :99) do not take the same display.
set -eu
here=$(dirname "$0")
exec "$1" -a -n $((100 + $$ % 800)) "$2" "$here/xdmf_check.py"
