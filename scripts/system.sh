# The systems the scripts know, read from /etc/os-release (or the file $TAVMIR_OS_RELEASE
# names): sourced by scripts/install-deps.sh and scripts/test.sh. It sets
#   system  the system's name, as the README names it;
#   built_on  on a system built on one of them (Linux Mint 22 on Ubuntu 24.04), that system's
#           own name; empty otherwise;
#   llvm    the LLVM whose clang builds the sanitizer build, the fuzzers and the include check
#           (clang-$llvm, llvm-symbolizer-$llvm);
#   default_clang  the LLVM of the system's own `clang`;
#   boost   the Boost the build takes (from 1.83 on with the compiled Boost.URL);
# and on a system it does not know says so in one sentence and ends the script (status 1).
tavmir_os_release=${TAVMIR_OS_RELEASE:-/etc/os-release}

# os_value <text>: a value as os-release(5) writes it, read as the shell would without running
# anything: '...' kept as it is, "..." with \" \\ \$ \` taken as escapes, \x outside quotes x.
os_value() {
  local text=$1 out="" quote="" c i=0
  while [ "$i" -lt "${#text}" ]; do
    c=${text:i:1}
    i=$((i + 1))
    case $quote in
      "'")
        if [ "$c" = "'" ]; then quote=""; else out+=$c; fi
        ;;
      '"')
        if [ "$c" = '"' ]; then
          quote=""
        elif [ "$c" = "\\" ] && [[ ${text:i:1} == [\"\\\$\`] ]]; then
          out+=${text:i:1}
          i=$((i + 1))
        else
          out+=$c
        fi
        ;;
      *)
        case $c in
          "'" | '"') quote=$c ;;
          "\\")
            out+=${text:i:1}
            i=$((i + 1))
            ;;
          *) out+=$c ;;
        esac
        ;;
    esac
  done
  printf '%s\n' "$out"
}

# os_field <name>: a field's value (the last assignment, as when the shell reads the file; the
# file is read, never run).
os_field() {
  local line value=""
  [ -r "$tavmir_os_release" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    if [[ $line == "$1="* ]]; then value=${line#"$1="}; fi
  done <"$tavmir_os_release"
  os_value "$value"
}

# os_like <id>: whether ID_LIKE names it.
os_like() { [[ " $(os_field ID_LIKE) " == *" $1 "* ]]; }

built_on=""
case "$(os_field ID):$(os_field VERSION_ID)" in
  debian:12) system="Debian 12" ;;
  debian:13) system="Debian 13" ;;
  ubuntu:24.04) system="Ubuntu 24.04" ;;
  *)
    # A system built on one of them keeps that one's packages and says so by its codename.
    system=""
    tavmir_codename=$(os_field VERSION_CODENAME)
    tavmir_debian_codename=$(os_field DEBIAN_CODENAME)
    if os_like ubuntu && [ "$(os_field UBUNTU_CODENAME)" = noble ]; then
      system="Ubuntu 24.04"
    elif os_like debian && { [ "$tavmir_codename" = bookworm ] || [ "$tavmir_debian_codename" = bookworm ]; }; then
      system="Debian 12"
    elif os_like debian && { [ "$tavmir_codename" = trixie ] || [ "$tavmir_debian_codename" = trixie ]; }; then
      system="Debian 13"
    fi
    tavmir_os_name=$(os_field PRETTY_NAME)
    if [ -z "$system" ]; then
      echo "This system (${tavmir_os_name:-one that $tavmir_os_release does not name}) is not one the install knows;" \
        "it knows Debian 12, Debian 13 and Ubuntu 24.04, and a system built on one of them whose os-release says so:" \
        "ID_LIKE naming ubuntu with UBUNTU_CODENAME=noble, or naming debian with VERSION_CODENAME or DEBIAN_CODENAME" \
        "bookworm or trixie (the file read is $tavmir_os_release; TAVMIR_OS_RELEASE names another)." >&2
      exit 1
    fi
    built_on=${tavmir_os_name:-$(os_field ID)}
    ;;
esac
case $system in
  "Debian 12") llvm=16 default_clang=14 boost=1.81 ;;
  "Debian 13") llvm=19 default_clang=19 boost=1.83 ;;
  "Ubuntu 24.04") llvm=18 default_clang=18 boost=1.83 ;;
esac
