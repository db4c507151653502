#!/usr/bin/env bash
# Runs the corruption sweep over the sample images at a larger size than the test's and prints
# the table: every byte changed in turn, every reader over every row group, each change sorted
# by the check that caught it. The build shows its progress as the other scripts' do; the sweep
# prints the table on stdout as each image finishes, and its progress (changes judged of the
# total, and the time left) on stderr. Its arguments are those of usage below.
set -euo pipefail
usage() {
  cat <<'EOF'
usage: bash scripts/corruption-sweep.sh [ROWS [ROW_GROUPS [THREADS]]]

Installs what the machine lacks (scripts/setup.sh), builds the sweep in the build tree
(build/dev, or $VELTO_BUILD_DIR) showing the build's progress, writes the sample images (each
sample morsel with every codec, with and without read acceleration), changes every byte of
each in turn, reads each change with every reader over every row group, and prints what caught
each change: an image's table on stdout as that image finishes, and on stderr how many of all
the images' changes are done and an estimate of the time left (one line redrawn in place on a
terminal, a line every five seconds elsewhere). It fails when a change reads back different
unnoticed.

  ROWS        rows of each row group (default 1000; at least 40)
  ROW_GROUPS  row groups of each image (default 2)
  THREADS     threads that read the changes (default half the cores)
EOF
}
for arg in "$@"; do
  case "$arg" in -h | --help) usage; exit 0 ;; esac
done
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$root/scripts/setup.sh"
configure
build_quietly --target corruption_sweep
"$build/tests/cpp/corruption_sweep" "$@"
