# Fetching Debian's source packages, for the scripts that build libraries.
# Sourced, not run. The deb-src entries are made from the machine's own
# package sources (scripts/apt-source-entries) and kept, with their package
# lists, in a folder of the build's own, seen only by the apt-get calls here:
# the machine's apt set-up and package lists stay as they are.
#
# Each function that fetches a source adds a line to FOLDER/built-from.tsv,
# for the bill of materials of what is built from it:
#   library  source package  Debian version  how  suite  file  SHA-256 of
#   the file  every file of the source package, as NAME=SHA-256, blank-separated
# where "how" is "source package" (the .dsc unpacked as Debian unpacks it,
# its patch series applied), "upstream tarball" (the upstream tarball alone,
# without Debian's patches) or "binary package NAME" (Debian's build of it,
# taken as it is); the suite is the release's code name; the file is the
# .dsc, or for an upstream tarball the tarball. Every checksum comes from
# the suite's signed index, which apt checks each downloaded file against.

debian_sources_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# apt_folder FOLDER NAME: where the package lists of NAME are kept: in
# $apt_cache when the build script sets it (kept between runs, so that a
# run fetches only what changed), else in FOLDER.
apt_folder() {
  echo "${apt_cache:-$1}/apt-$2"
}

# private_apt FOLDER SUITE...: sets apt_options for apt-get calls that see
# only deb-src entries for these suites, and fetches their package lists
# into FOLDER (a folder may be kept between runs: apt then fetches only what
# changed). A list that cannot be fetched (a mirror out of reach) stops the
# build: it would else go on with what it had, an older version perhaps,
# without its security fixes. A default release that the machine's apt
# prefers is none of these suites and is set aside.
# The fetch runs under FOLDER.lock; what this run reads afterwards is a
# snapshot of its own (FOLDER.run.PID, hard links, which apt's next fetch
# replaces rather than changes), so that runs at once never read lists
# another run is changing, and every later read of this run (the key, the
# download, the record) sees the same index. A second call for the folder
# in the same run takes the snapshot as it is. Snapshots of runs that are
# gone are removed by the next fetch.
private_apt() {
  local folder=$1 lock_fd snapshot old
  shift
  snapshot=$folder.run.$$
  if [ ! -f "$snapshot/complete" ]; then
    mkdir -p "$folder/sources" "$folder/lists/partial"
    exec {lock_fd}>"$folder.lock"
    flock "$lock_fd"
    for old in "$folder".run.*; do
      [ -e "$old" ] || continue
      kill -0 "${old##*.}" 2>/dev/null || rm -rf "$old"
    done
    # Each step checked here, not left to `set -e`, which does not hold
    # where a caller asks for the version in a condition.
    if ! "$debian_sources_dir/apt-source-entries" "$@" >"$folder/debian-src.sources.new"; then
      echo "${0##*/}: no deb-src entries for $* could be made from the machine's package sources" >&2
      exit 1
    fi
    mv -f "$folder/debian-src.sources.new" "$folder/sources/debian-src.sources"
    if ! apt-get -o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$folder/sources" \
      -o "Dir::State::lists=$folder/lists" -o APT::Default-Release= update -q --error-on=any >&2; then
      echo "${0##*/}: the package lists of $* could not be fetched (see above)" >&2
      exit 1
    fi
    rm -rf "$snapshot"
    mkdir -p "$snapshot"
    cp -al "$folder/lists" "$folder/sources" "$snapshot/"
    touch "$snapshot/complete"
    exec {lock_fd}>&-
  fi
  apt_options=(-o Dir::Etc::sourcelist=/dev/null
    -o "Dir::Etc::sourceparts=$snapshot/sources"
    -o "Dir::State::lists=$snapshot/lists"
    -o APT::Default-Release=)
}

# drop_apt_snapshots: removes this run's snapshots of the package lists kept
# in $apt_cache (private_apt).
drop_apt_snapshots() {
  if [ -n "${apt_cache:-}" ]; then rm -rf "$apt_cache"/*.run.$$; fi
}

# this_release_suites: this release's suites, with its updates and security
# fixes.
this_release_suites() {
  local release
  release=$(. /etc/os-release && echo "$VERSION_CODENAME")
  echo "$release" "$release-updates" "$release-security"
}

# source_listing PACKAGE[=VERSION]: what the index of the suites that
# apt_options sees says of the package's source: one line per file,
# "NAME SIZE CHECKSUM", the .dsc first. apt prints each file as "'URI' NAME
# SIZE CHECKSUM"; a URI may be file:/folder (a local copy) as well as
# http://host/..., and a line such as "NOTICE: ..." is none.
source_listing() {
  local listing
  listing=$(apt-get "${apt_options[@]}" source -q --print-uris "$1" | tr -d "'" \
    | awk '$1 ~ /^[a-z][a-z0-9+.-]*:./ && NF >= 4 { print $2, $3, $4 }')
  if ! awk '$1 ~ /\.dsc$/ { found = 1 } END { exit !found }' <<<"$listing"; then
    echo "${0##*/}: the index names no source package of $1" >&2
    exit 1
  fi
  awk '$1 ~ /\.dsc$/' <<<"$listing"
  awk '$1 !~ /\.dsc$/' <<<"$listing"
}

# source_version PACKAGE: the Debian version of the package's source in the
# suites that apt_options sees, the newest there, as the index gives it (with
# its epoch, which no file name carries). Nothing found stops the build.
source_version() {
  local version newest=""
  source_listing "$1" >/dev/null
  while read -r version; do
    if [ -z "$newest" ] || dpkg --compare-versions "$version" gt "$newest"; then newest=$version; fi
  done < <(apt-cache "${apt_options[@]}" showsrc --only-source "$1" | awk '/^Version: / { print $2 }')
  if [ -z "$newest" ]; then
    echo "${0##*/}: the index gives no version of the source package $1" >&2
    exit 1
  fi
  echo "$newest"
}

# record_source FOLDER LIBRARY HOW SUITE PACKAGE[=VERSION]: adds the line of
# built-from.tsv, from the signed index of the suites apt_options sees.
# apt names the strongest checksum that the index gives; the record holds
# the SHA-256 one, so an index that names another stops the build.
record_source() {
  local folder=$1 library=$2 how=$3 suite=$4 package=$5 listing dsc main files sha256 version
  listing=$(source_listing "$package")
  # (mawk, Debian's awk, knows no {64} in a pattern.)
  sha256='$3 !~ /^SHA256:/ || length($3) != 71 || substr($3, 8) ~ /[^0-9a-f]/'
  if awk "$sha256 { bad = 1 } END { exit !bad }" <<<"$listing"; then
    echo "${0##*/}: the index gives no SHA-256 checksum of every file of $package:" \
      "$(awk "$sha256"' { printf " %s (%s)", $1, $3 }' <<<"$listing")" >&2
    exit 1
  fi
  # The version as asked for, or as the index gives it: a file's name has
  # no epoch.
  if [[ $package == *=* ]]; then version=${package#*=}; else version=$(source_version "$package"); fi
  dsc=$(head -n1 <<<"$listing" | cut -d' ' -f1)
  dsc=${dsc%.dsc}
  if [ "$how" = "upstream tarball" ]; then
    main=$(awk '$1 ~ /\.orig\.tar\.[a-z0-9]+$/ { print $1, $3; exit }' <<<"$listing")
    if [ -z "$main" ]; then
      echo "${0##*/}: the index names no upstream tarball of $package" >&2
      exit 1
    fi
  else
    main=$(head -n1 <<<"$listing" | cut -d' ' -f1,3)
  fi
  files=$(awk '{ sub(/^SHA256:/, "", $3); printf "%s%s=%s", (NR > 1 ? " " : ""), $1, $3 }' <<<"$listing")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$library" "${dsc%%_*}" "$version" "$how" "$suite" \
    "${main% *}" "${main#* SHA256:}" "$files" >>"$folder/built-from.tsv"
}

# fetch_whole_source PACKAGE[=VERSION]: downloads every file of the
# source package into the current folder, each checked against the signed
# index by apt-get; a file the package source does not serve stops the build.
fetch_whole_source() {
  local package=$1 listing file missing=()
  listing=$(source_listing "$package")
  apt-get "${apt_options[@]}" source -q --download-only "$package" >&2 || true
  while read -r file _; do
    [ -f "$file" ] || missing+=("$file")
  done <<<"$listing"
  if [ ${#missing[@]} -gt 0 ]; then
    echo "${0##*/}: the whole source package of $package could not be fetched (missing or damaged," \
      "see above: ${missing[*]}); without its .dsc and Debian part it cannot be built as Debian builds it" >&2
    exit 1
  fi
}

# unpack_dsc DSC TARGET: unpacks a source package as Debian does: the
# upstream tarball, then Debian's part with its patch series applied in
# order. A patch that does not apply stops the build.
unpack_dsc() {
  local dsc=$1 target=$2
  if ! dpkg-source -x "$dsc" "$target" >&2; then
    echo "${0##*/}: ${dsc##*/} could not be unpacked with Debian's patches applied (see above):" \
      "a patch of its series that does not apply stops the build" >&2
    exit 1
  fi
}

# fetch_source_packages FOLDER LIBRARY=PACKAGE...: this release's source
# packages, unpacked with Debian's patches applied into FOLDER/PACKAGE-VERSION.
fetch_source_packages() {
  local folder=$1 pair release
  shift
  release=$(. /etc/os-release && echo "$VERSION_CODENAME")
  # shellcheck disable=SC2046  # the suites are words
  private_apt "$(apt_folder "$folder" "$release")" $(this_release_suites)
  for pair in "$@"; do
    fetch_source_package_from_index "$folder" "$release" "$pair"
  done
}

# fetch_source_package FOLDER SUITE LIBRARY=PACKAGE[=VERSION]: the whole
# source package of a suite (another release's, say), unpacked as Debian
# unpacks it into FOLDER/LIBRARY-src. The files stay in FOLDER/PACKAGE-files.
fetch_source_package() {
  local folder=$1 suite=$2
  private_apt "$(apt_folder "$folder" "$suite")" "$suite"
  fetch_source_package_from_index "$folder" "$suite" "$3"
}

# fetch_source_package_from_index FOLDER SUITE LIBRARY=PACKAGE[=VERSION]:
# fetch_source_package with the index apt_options sees.
fetch_source_package_from_index() {
  local folder=$1 suite=$2 library=${3%%=*} package=${3#*=} dsc
  mkdir -p "$folder/${package%%=*}-files"
  (cd "$folder/${package%%=*}-files" && fetch_whole_source "$package")
  dsc=$(source_listing "$package" | sed -n 1p | cut -d' ' -f1)
  unpack_dsc "$folder/${package%%=*}-files/$dsc" "$folder/$library-src"
  record_source "$folder" "$library" "source package" "$suite" "$package"
}

# source_package_version PACKAGE SUITE...: the version of the package's
# source in these suites (the newest), from their package lists as fetched
# now; for the key of a cached build, so that a new Debian revision (a
# security update) builds anew. Set apt_cache first. Run it as
# `version=$(source_package_version ...) || unreachable CACHE`.
source_package_version() {
  local package=$1 version
  shift
  private_apt "$(apt_folder "" "$1")" "$@"
  version=$(source_version "$package") || exit 1
  echo "$version"
}

# unreachable CACHE: what a build script does when the versions of its
# sources cannot be looked up (the package source out of reach, say). It
# stops: the libraries built before may lack a security fix published since.
# With --or-cached (`or_cached=1`), for running the program rather than
# releasing it, it prints the folder built last in CACHE instead, and says so.
unreachable() {
  local newest
  newest=$(ls -1dt "$1"/*/complete 2>/dev/null | sed -n 1p)
  if [ "${or_cached:-0}" = 1 ] && [ -n "$newest" ]; then
    echo "${0##*/}: the versions of the sources could not be looked up (see above), so whether Debian" \
      "has published a newer revision is unknown: taking the libraries built last, ${newest%/complete}" >&2
    echo "${newest%/complete}"
    exit 0
  fi
  echo "${0##*/}: the versions of the sources could not be looked up (see above); run again once" \
    "the package source can be reached" >&2
  exit 1
}

# record_binary_package FOLDER LIBRARY PACKAGE: a library taken from Debian's
# installed build of it: its source package's version and files.
record_binary_package() {
  local folder=$1 library=$2 package=$3 source release
  source=$(dpkg-query -W -f='${source:Package}=${source:Version}' "$package")
  release=$(. /etc/os-release && echo "$VERSION_CODENAME")
  # shellcheck disable=SC2046  # the suites are words
  private_apt "$(apt_folder "$folder" "$release")" $(this_release_suites)
  record_source "$folder" "$library" "binary package $package" "$release" "$source"
}

# fetch_upstream_source FOLDER SUITE LIBRARY=PACKAGE[=VERSION]: the upstream
# tarball of a source package of another suite, unpacked as it is into
# FOLDER/LIBRARY-src, for a package whose .dsc or Debian part the package
# source does not serve (the build script names why it takes this way). The
# files are downloaded one by one (each checked against the signed index,
# as apt-get always does), and a missing file is no failure as long as the
# tarball came. The files stay in FOLDER/PACKAGE-files.
fetch_upstream_source() {
  local folder=$1 suite=$2 library=${3%%=*} package=${3#*=} tarball
  private_apt "$(apt_folder "$folder" "$suite")" "$suite"
  mkdir -p "$folder/${package%%=*}-files" "$folder/$library-src"
  (cd "$folder/${package%%=*}-files" && apt-get "${apt_options[@]}" source -q --download-only "$package" >&2) || true
  record_source "$folder" "$library" "upstream tarball" "$suite" "$package"
  tarball=$folder/${package%%=*}-files/$(tail -n1 "$folder/built-from.tsv" | cut -f6)
  if [ ! -f "$tarball" ]; then
    echo "${0##*/}: the source tarball of $package ($suite) could not be fetched" >&2
    exit 1
  fi
  tar -xf "$tarball" -C "$folder/$library-src" --strip-components=1
}
