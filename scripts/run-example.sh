#!/usr/bin/env bash
# Builds velk-pipeline (only it and what it links) and runs it on the sample
# conversation shipped in examples/. The build's progress goes to standard
# error, so standard output holds only the rewritten context.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh velk-pipeline >&2
./build/examples/velk-pipeline --in examples/velk_pipeline/sample_conversation.json \
  --workspace build/velk-workspace --report "$@"
