#!/bin/sh
# Empties the cache folder of veskproxy. Despite its name this is a POSIX shell script;
# the proxy starts it with /bin/sh, detached, when the operator presses "Clear Cache".
#
#   sh Cache_Clean.bat CACHE_ROOT
#
# CACHE_ROOT must be the absolute path of the cache folder (a folder named "Cache") and
# the script must run with that folder as its working directory; anything else is
# refused and nothing is removed. Only the entries inside the folder are removed, the
# folder itself stays. A symbolic link inside it is removed as a link: nothing it points
# to is touched.

refuse() {
    echo "Cache_Clean.bat: refused: $1" >&2
    exit 2
}

[ "$#" -eq 1 ] || refuse "expected the cache folder as the only argument"
root=$1
case $root in
/*) ;;
*) refuse "'$root' is not an absolute path" ;;
esac

# Drop trailing slashes; the root of the file system is never a cache folder.
while [ "${root%/}" != "$root" ]; do
    root=${root%/}
done
[ -n "$root" ] || refuse "the root of the file system is not a cache folder"
[ "${root##*/}" = "Cache" ] || refuse "'$1' is not a folder named Cache"
[ -d "$root" ] || refuse "'$1' is not a folder"

here=$(pwd -P) || refuse "cannot tell the working directory"
target=$(cd -P -- "$root" 2>/dev/null && pwd -P) || refuse "cannot enter '$1'"
[ "$here" = "$target" ] || refuse "the working directory is not '$1'"

# Every entry of the working directory, dot files included but not "." and "..".
# rm removes a symbolic link itself and never descends through one.
status=0
for entry in ./* ./.[!.]* ./..?*; do
    if [ -e "$entry" ] || [ -L "$entry" ]; then
        rm -rf -- "$entry" || status=1
    fi
done
exit $status
