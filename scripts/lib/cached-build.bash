# A folder of built libraries in a cache that several builds share. Sourced,
# not run.
#
# cached_build CACHE KEY BUILD: prints CACHE/KEY, the folder, once it is
# complete; when it is not, runs the function BUILD first, which fills the
# folder named by $prefix and may use the scratch folder $work. Two runs at
# once take turns on a lock of their key (flock): the second finds the folder
# complete and builds nothing. The folder is built under another name and
# renamed into place whole with its `complete` marker, so that nobody ever
# sees half a folder, and a build that fails or is stopped leaves none.
# Files that name the folder they were built in are rewritten to name the
# final one; a text file that still names the scratch folder fails the build.
# A scratch folder left by a run that was killed outright goes when the next
# run of its key takes the lock. Call it as a command of its own, not as the
# condition of an `if` or `||`, where bash would not stop BUILD at a failure.
cached_build() {
  local cache=$1 key=$2 build=$3 target lock
  target=$cache/$key
  if [ -f "$target/complete" ]; then
    echo "$target"
    return 0
  fi
  mkdir -p "$cache"
  lock=$cache/$key.lock
  exec {lock_fd}>"$lock"
  flock "$lock_fd"
  if [ -f "$target/complete" ]; then
    exec {lock_fd}>&-
    echo "$target"
    return 0
  fi
  rm -rf "$cache/$key.work."*
  work=$(mktemp -d "$cache/$key.work.XXXXXX")
  # shellcheck disable=SC2016  # $work is read when the trap runs
  trap 'rm -rf "$work"' EXIT
  prefix=$work/prefix
  mkdir -p "$prefix"
  "$build"
  # libtool's archive descriptions name the folder, and nothing here reads
  # them; pkg-config files name it relative to themselves.
  find "$prefix" -name '*.la' -delete
  local file
  while IFS= read -r -d '' file; do
    # The folder's name taken literally, whatever characters it holds.
    FOLDER=$prefix perl -pi -e 's/\Q$ENV{FOLDER}\E/\${pcfiledir}\/..\/../g' "$file"
  done < <(find "$prefix" -name '*.pc' -print0)
  if grep -rIlF -- "$work" "$prefix" >&2; then
    echo "${0##*/}: the files above name the folder they were built in" >&2
    exit 1
  fi
  [ -f "$prefix/complete" ] || touch "$prefix/complete"
  # A folder left by a build that did not use this lock goes first.
  rm -rf "$target"
  mv "$prefix" "$target"
  rm -rf "$work"
  trap - EXIT
  exec {lock_fd}>&-
  echo "$target"
}
