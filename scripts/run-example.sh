#!/usr/bin/env bash
# Builds and runs velk-pipeline on the sample conversation shipped in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
./build/examples/velk-pipeline --in examples/velk_pipeline/sample_conversation.json \
  --workspace build/velk-workspace --report "$@"
