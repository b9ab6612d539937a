#!/usr/bin/env bash
# Prints how many cores this machine lets us use: the CPUs we may run on (nproc), or fewer when
# a container's CPU quota says so (cgroup v2 cpu.max, the smallest from our cgroup up to the
# root; cgroup v1 cpu.cfs_quota_us). nproc alone does not see a quota: jobs sized by it on such a
# machine ran four times slower each, and tests that wait on their peers timed out.
set -euo pipefail

cores=$(nproc)
files=()
# cgroup v2: our cgroup and each one above it.
dir=/sys/fs/cgroup$(sed -n 's|^0::||p' /proc/self/cgroup 2>/dev/null || true)
while :; do
  dir=${dir%/}
  files+=("$dir/cpu.max")
  if [ -z "$dir" ] || [ "$dir" = /sys/fs/cgroup ]; then break; fi
  dir=${dir%/*}
done
# cgroup v1: the cpu controller's group, and its root.
v1=$(sed -n 's#^[0-9]*:\(cpu,cpuacct\|cpuacct,cpu\|cpu\):##p' /proc/self/cgroup 2>/dev/null | head -n1 || true)
files+=("/sys/fs/cgroup/cpu${v1%/}/cpu.cfs_quota_us" /sys/fs/cgroup/cpu/cpu.cfs_quota_us)

for f in "${files[@]}"; do
  [ -r "$f" ] || continue
  if [[ $f == *cpu.max ]]; then
    read -r quota period < "$f" || continue
  else
    quota=$(cat "$f")
    period=$(cat "${f%/*}/cpu.cfs_period_us" 2>/dev/null || echo 0)
  fi
  # "max" or -1: no quota.
  if [[ $quota =~ ^[0-9]+$ ]] && [[ $period =~ ^[0-9]+$ ]] && [ "$period" -gt 0 ]; then
    q=$(((quota + period - 1) / period))
    if [ "$q" -lt "$cores" ]; then cores=$q; fi
  fi
done
echo "$cores"
