#!/bin/bash -l
set -eu
exec python3 workflow/entrypoint.py --label 'it'"'"'s a test'
