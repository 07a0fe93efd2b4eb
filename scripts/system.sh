# The systems the scripts know, read from /etc/os-release (or the file $TAVMIR_OS_RELEASE
# names): sourced by scripts/install-deps.sh and scripts/test.sh. It sets
#   system  the system's name, as the README names it;
#   llvm    the LLVM whose clang builds the sanitizer build, the fuzzers and the include check
#           (clang-$llvm, llvm-symbolizer-$llvm);
#   default_clang  the LLVM of the system's own `clang`;
#   boost   the Boost the build takes (from 1.83 on with the compiled Boost.URL);
# and on a system it does not know says so in one sentence and ends the script (status 1).
tavmir_os_release=${TAVMIR_OS_RELEASE:-/etc/os-release}
# os_field <name>: a field's value, its quotes taken off (the file is read, not run).
os_field() { { sed -n "s/^$1=//p" "$tavmir_os_release" 2>/dev/null || true; } | head -n 1 | sed 's/^"\(.*\)"$/\1/'; }
case "$(os_field ID):$(os_field VERSION_ID)" in
  debian:12) system="Debian 12" llvm=16 default_clang=14 boost=1.81 ;;
  debian:13) system="Debian 13" llvm=19 default_clang=19 boost=1.83 ;;
  ubuntu:24.04) system="Ubuntu 24.04" llvm=18 default_clang=18 boost=1.83 ;;
  *)
    tavmir_os_name=$(os_field PRETTY_NAME)
    echo "This system (${tavmir_os_name:-one that $tavmir_os_release does not name}) is not one the install knows; it knows Debian 12, Debian 13 and Ubuntu 24.04." >&2
    exit 1
    ;;
esac
