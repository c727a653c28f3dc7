# Fetching Debian's source packages, for the scripts that build libraries.
# Sourced, not run. The deb-src entries are made from the machine's own
# package sources (scripts/apt-source-entries) and kept, with their package
# lists, in a folder of the build's own, seen only by the apt-get calls here:
# the machine's apt set-up and package lists stay as they are.
#
# Each function that fetches a source adds a line to FOLDER/built-from.tsv,
# for the bill of materials of what is built from it:
#   library  source package  Debian version  how  file  SHA-256 of the file
# where "how" is "source package" (unpacked with Debian's patches applied),
# "upstream tarball" (unpacked as it is, without Debian's patches) or
# "binary package NAME" (Debian's build of it, taken as it is), and the file
# is the upstream tarball that Debian's source package holds.

debian_sources_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# private_apt FOLDER SUITE...: sets apt_options for apt-get calls that see
# only deb-src entries for these suites, and fetches their package lists.
# A list that cannot be fetched (a mirror out of reach) stops the build: it
# would else go on with what the other places have, an older version
# perhaps, without its security fixes. A default release that the machine's
# apt prefers is none of these suites and is set aside.
private_apt() {
  local folder=$1
  shift
  mkdir -p "$folder/sources" "$folder/lists/partial"
  "$debian_sources_dir/apt-source-entries" "$@" >"$folder/sources/debian-src.sources"
  apt_options=(-o Dir::Etc::sourcelist=/dev/null
    -o "Dir::Etc::sourceparts=$folder/sources"
    -o "Dir::State::lists=$folder/lists"
    -o APT::Default-Release=)
  apt-get "${apt_options[@]}" update -q --error-on=any >&2
}

# this_release_apt FOLDER: private_apt for this release's source packages,
# with its updates and security fixes.
this_release_apt() {
  local release
  release=$(. /etc/os-release && echo "$VERSION_CODENAME")
  private_apt "$1/apt-$release" "$release" "$release-updates" "$release-security"
}

# record_source FOLDER LIBRARY HOW PACKAGE[=VERSION]: adds the line of
# built-from.tsv, from the signed index of the suites apt_options sees.
# apt names the strongest checksum that the index gives; the record holds
# the SHA-256 one, so an index that names another stops the build.
record_source() {
  local folder=$1 library=$2 how=$3 package=$4 listing dsc tarball
  listing=$(apt-get "${apt_options[@]}" source -q --print-uris "$package" | tr -d "'")
  dsc=$(awk '$2 ~ /\.dsc$/ { print $2 }' <<<"$listing")
  tarball=$(awk '$2 ~ /\.orig\.tar\.[a-z0-9]+$/ { print $2, $4; exit }' <<<"$listing")
  if [ -z "$dsc" ] || [ -z "$tarball" ]; then
    echo "${0##*/}: the index names no source tarball of $package" >&2
    exit 1
  fi
  if ! [[ ${tarball#* } =~ ^SHA256:[0-9a-f]{64}$ ]]; then
    echo "${0##*/}: the index gives no SHA-256 checksum of ${tarball% *} ($package): ${tarball#* }" >&2
    exit 1
  fi
  dsc=${dsc%.dsc}
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$library" "${dsc%%_*}" "${dsc#*_}" "$how" \
    "${tarball% *}" "${tarball#* SHA256:}" >>"$folder/built-from.tsv"
}

# fetch_source_packages FOLDER LIBRARY=PACKAGE...: this release's source
# packages, unpacked with Debian's patches applied into FOLDER/PACKAGE-VERSION.
fetch_source_packages() {
  local folder=$1 pair packages=()
  shift
  this_release_apt "$folder"
  for pair in "$@"; do packages+=("${pair#*=}"); done
  (cd "$folder" && apt-get "${apt_options[@]}" source -q "${packages[@]}" >&2)
  for pair in "$@"; do record_source "$folder" "${pair%%=*}" "source package" "${pair#*=}"; done
}

# record_binary_package FOLDER LIBRARY PACKAGE: a library taken from Debian's
# installed build of it: its source package's version and tarball.
record_binary_package() {
  local folder=$1 library=$2 package=$3 source
  source=$(dpkg-query -W -f='${source:Package}=${source:Version}' "$package")
  this_release_apt "$folder"
  record_source "$folder" "$library" "binary package $package" "$source"
}

# fetch_upstream_source FOLDER SUITE LIBRARY=PACKAGE: the upstream tarball of
# a source package of another suite (Debian's next release), unpacked as it
# is into FOLDER/LIBRARY-src. The package mirrors reached here may serve such
# a package's upstream tarball but not its .dsc or Debian part, so the files
# are downloaded one by one (each checked against the signed index, as
# apt-get always does), and a missing file is no failure as long as the
# tarball came. The files stay in FOLDER/PACKAGE-files.
fetch_upstream_source() {
  local folder=$1 suite=$2 library=${3%%=*} package=${3#*=} tarball
  private_apt "$folder/apt-$suite" "$suite"
  mkdir -p "$folder/$package-files" "$folder/$library-src"
  (cd "$folder/$package-files" && apt-get "${apt_options[@]}" source -q --download-only "$package" >&2) || true
  record_source "$folder" "$library" "upstream tarball" "$package"
  tarball=$folder/$package-files/$(tail -n1 "$folder/built-from.tsv" | cut -f5)
  if [ ! -f "$tarball" ]; then
    echo "${0##*/}: the source tarball of $package ($suite) could not be fetched" >&2
    exit 1
  fi
  tar -xf "$tarball" -C "$folder/$library-src" --strip-components=1
}
