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
# QEV_SOURCE         the folder to convert (required)
# QEV_DEST           one folder for every output (optional; default: beside the sources)
# QEV_SETTINGS       a JSON file of settings (optional; qev_batch --print-settings shows
#                    them); "simultaneous_encodes": N encodes N files at once in each task
# QEV_CLAIM_TIMEOUT  claims older than this are taken over (90s, 15m, 24h, 2d; default
#                    24h): above the longest encode, and the time a file of a task killed
#                    hard on another node waits for another task
# QEV_SHARDS         to rerun some tasks of an earlier array (--array=3,5): that array's
#                    task count; task K (numbered from 0) is then shard K of QEV_SHARDS
# QEV_BATCH          the qev_batch to run (default: the one on the PATH)
#
# Without QEV_SHARDS the tasks of this array split the list between them in
# the order of their ids: --array=0-7, 1-8 and 0-28:4 each make eight shards
# that cover every file. Resubmitting some ids alone (--array=3,5) splits the
# whole list between those tasks, which is cheap: finished files are skipped.
# Ids that are not evenly spaced (--array=1,2,7) tell a task nothing of its
# place, and it refuses to start.
#
# Exit status: qev_batch's. 3 says that a task left files to claims of other
# workers (one that died on another node holds its files until the claim
# timeout): submit again once they are done or their claims have expired.
#
# One processor a task unless sbatch -c N asks for more: every node has one,
# while a request larger than any node of the partition leaves the array
# pending for ever (reason "PartitionConfig"). Where Slurm binds tasks to their
# processors, ffmpeg's threads run on those processors only.
#
# Standard output holds the events only, one JSON object per line; standard
# error (Slurm's lines and the program's own) has a file of its own. A
# requeued task appends to both, so its first run's events stay.
#
#SBATCH --job-name=qev-batch
#SBATCH --array=0-3
#SBATCH --cpus-per-task=1
#SBATCH --output=qev-batch-%A_%a.jsonl
#SBATCH --error=qev-batch-%A_%a.err
#SBATCH --open-mode=append
set -euo pipefail

refuse() {
  echo "qev_slurm_array.sh: $*" >&2
  exit 2
}

: "${QEV_SOURCE:?set QEV_SOURCE to the folder to convert}"
: "${SLURM_ARRAY_TASK_ID:?run this as a Slurm array job (sbatch --array=...)}"
: "${SLURM_ARRAY_TASK_COUNT:?run this as a Slurm array job (sbatch --array=...)}"

whole='^(0|[1-9][0-9]*)$'
id=$SLURM_ARRAY_TASK_ID
count=$SLURM_ARRAY_TASK_COUNT
if [[ -n ${QEV_SHARDS:-} ]]; then
  [[ $QEV_SHARDS =~ $whole && $QEV_SHARDS -ge 1 ]] || refuse "QEV_SHARDS wants a number of tasks, not \"$QEV_SHARDS\""
  ((id < QEV_SHARDS)) ||
    refuse "task $id has no shard of QEV_SHARDS=$QEV_SHARDS: the earlier array's ids run from 0 to $((QEV_SHARDS - 1))"
  shard="$id/$QEV_SHARDS"
else
  min=${SLURM_ARRAY_TASK_MIN:-0}
  step=${SLURM_ARRAY_TASK_STEP:-1}
  for number in "$id" "$count" "$min" "$step"; do
    [[ $number =~ $whole ]] || refuse "Slurm's array numbers are not whole numbers: $number"
  done
  # Slurm 22.05 says all four; an older one that does not is taken at its word.
  max=${SLURM_ARRAY_TASK_MAX:-$((min + (count - 1) * step))}
  [[ $max =~ $whole ]] || refuse "Slurm's array numbers are not whole numbers: $max"
  # An evenly spaced array from min to max holds exactly `count` ids, this one
  # among them; then a task's place among them is its shard.
  if ((step < 1 || id < min || id > max || (id - min) % step != 0 || (max - min) / step + 1 != count)); then
    refuse "this array's task ids (from $min to $max, $count of them) are not evenly spaced, so task $id" \
      "cannot tell its shard: submit the whole array again (finished files are skipped), or rerun" \
      "some of its tasks with QEV_SHARDS set to its task count"
  fi
  shard="$(((id - min) / step))/$count"
fi

args=(--claim --events --shard "$shard")
if [[ -n ${QEV_DEST:-} ]]; then args+=(--dest "$QEV_DEST"); fi
if [[ -n ${QEV_SETTINGS:-} ]]; then args+=(--settings "$QEV_SETTINGS"); fi
if [[ -n ${QEV_CLAIM_TIMEOUT:-} ]]; then args+=(--claim-timeout "$QEV_CLAIM_TIMEOUT"); fi

exec "${QEV_BATCH:-qev_batch}" "${args[@]}" "$QEV_SOURCE"
