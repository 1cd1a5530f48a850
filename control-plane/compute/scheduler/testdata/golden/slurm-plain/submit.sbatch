#!/bin/bash -l
#SBATCH --job-name=quvela-0123abcd
#SBATCH --nodes=1
#SBATCH --cpus-per-task=1
#SBATCH --mem=4096M
#SBATCH --time=01:00:00
#SBATCH --output=slurm-%j.out
#SBATCH --error=slurm-%j.err

set -eu
exec python3 workflow/entrypoint.py --label 'it'"'"'s a test'
