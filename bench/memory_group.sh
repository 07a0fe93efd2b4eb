# Sourced by the bench's scripts. memory_group_parent [WHAT]: the folder of this shell's
# memory group in $parent and the name of its limit file in $limit_file, cgroup v2's where
# its memory controller is on, else v1's; where there is neither it says so (after "WHAT: ")
# and returns 1.
memory_group_parent() {
  local own v2 v1
  own=$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)
  v2=$(awk '$(NF-2) == "cgroup2" { print $5; exit }' /proc/self/mountinfo)
  v1=$(awk '$(NF-2) == "cgroup" && $NF ~ /(^|,)memory(,|$)/ { print $5; exit }' /proc/self/mountinfo)
  if [ -n "$v2" ] && [ -n "$own" ] && grep -qw memory "$v2$own/cgroup.controllers" 2>/dev/null; then
    parent=$v2$own limit_file=memory.max
  elif [ -n "$v1" ]; then
    parent=$v1$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' /proc/self/cgroup) limit_file=memory.limit_in_bytes
  else
    echo "${1:+$1: }no memory controller of cgroup v1 or v2 here" >&2
    return 1
  fi
}
