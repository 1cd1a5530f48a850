#!/bin/bash -l
set -eu
module load gromacs/2023.1
module load cuda/12.2
export QUVELA_MODE='demo mode'
export EMPTY=''
export QUVELA_CPUS=4
exec apptainer exec --nv registry.example/md@sha256:d python3 workflow/entrypoint.py --label 'it'"'"'s a test'
