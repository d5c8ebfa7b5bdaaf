#!/bin/sh
# Runs the fuzz targets for longer, by hand: each for SECONDS (an hour by
# default), keeping the corpora they grow in build-fuzz/corpus/ so that the
# next run goes on from there. Findings fail the run and stay in
# build-fuzz/corpus/<target>/findings/. Any further arguments name the
# targets (fuzz_run fuzz_read_line ...).
#
#   fuzz/run-long.sh [SECONDS [TARGET...]]
#
# To add an input that a long run found to the seeds, copy it into
# fuzz/corpus/<target>/ (keep them small).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-3600}
[ $# -gt 0 ] && shift
if [ $# -gt 0 ]; then
  FUZZ_TARGETS="$*"
  export FUZZ_TARGETS
fi
FUZZ_SECONDS=$seconds FUZZ_WORK="$top/build-fuzz/corpus" exec "$top/.ci/fuzz"
