#!/bin/bash -l
set -eu
export QUVELA_CPUS=1
exec python3 workflow/entrypoint.py --label 'it'"'"'s a test'
