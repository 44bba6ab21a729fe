#!/bin/bash
# One shard of a video library per Slurm array task, over shared storage.
#
#   sbatch --export=ALL,QEV_SOURCE=/shared/videos,QEV_DEST=/shared/converted farm/qev_slurm_array.sh
#   sbatch -c 4 --export=ALL,QEV_SOURCE=/shared/videos farm/qev_slurm_array.sh   # 4 processors a task
#
# Every task walks the same tree, takes the files of its own shard, and claims
# each output before encoding it: a task that is requeued, or a second
# submission over the same tree, never encodes a file twice.
#
# QEV_SOURCE    the folder to convert (required)
# QEV_DEST      one folder for every output (optional; default: beside the sources)
# QEV_SETTINGS  a JSON file of settings (optional; qev_batch --print-settings shows them)
# QEV_BATCH     the qev_batch to run (default: the one on the PATH)
#
# One processor a task unless sbatch -c N asks for more: every node has one,
# while a request larger than any node of the partition leaves the array
# pending for ever (reason "PartitionConfig"). Where Slurm binds tasks to their
# processors, ffmpeg's threads run on those processors only.
#
#SBATCH --job-name=qev-batch
#SBATCH --array=0-3
#SBATCH --cpus-per-task=1
#SBATCH --output=qev-batch-%A_%a.jsonl
set -euo pipefail

: "${QEV_SOURCE:?set QEV_SOURCE to the folder to convert}"
: "${SLURM_ARRAY_TASK_ID:?run this as a Slurm array job (sbatch --array=...)}"
: "${SLURM_ARRAY_TASK_COUNT:?run this as a Slurm array job (sbatch --array=...)}"

# --array=1-4 numbers the tasks from 1: shards count from 0.
shard=$((SLURM_ARRAY_TASK_ID - ${SLURM_ARRAY_TASK_MIN:-0}))
args=(--claim --events --shard "$shard/$SLURM_ARRAY_TASK_COUNT")
if [[ -n ${QEV_DEST:-} ]]; then args+=(--dest "$QEV_DEST"); fi
if [[ -n ${QEV_SETTINGS:-} ]]; then args+=(--settings "$QEV_SETTINGS"); fi

# The events go to the task's output file, one JSON object per line.
exec "${QEV_BATCH:-qev_batch}" "${args[@]}" "$QEV_SOURCE"
