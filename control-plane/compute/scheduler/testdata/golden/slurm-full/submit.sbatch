#!/bin/bash -l
#SBATCH --job-name=quvela-0123abcd
#SBATCH --nodes=1
#SBATCH --cpus-per-task=4
#SBATCH --mem=10752M
#SBATCH --time=4-04:00:00
#SBATCH --output=slurm-%j.out
#SBATCH --error=slurm-%j.err
#SBATCH --account=chem01
#SBATCH --partition=gpu
#SBATCH --qos=high
#SBATCH --reservation=maint-1
#SBATCH --constraint=a100
#SBATCH --gres=gpu:a100:2

set -eu
module load gromacs/2023.1
module load cuda/12.2
export QUVELA_MODE='demo mode'
export EMPTY=''
exec apptainer exec --nv registry.example/md@sha256:d python3 workflow/entrypoint.py --label 'it'"'"'s a test'
