#!/usr/bin/env bash
# Makes the small Linux guest that the MTP end-to-end tests boot under QEMU:
#
#   make_guest.sh OUT_DIR INIT PROGRAM...
#
# OUT_DIR/vmlinuz        Debian's kernel (linux-image-amd64, unpacked, never installed)
# OUT_DIR/initramfs.cpio busybox-static, the kernel modules for USB (xHCI) and the
#                        virtio console, INIT as /init, and each PROGRAM in
#                        /usr/local/bin with every shared library it needs and
#                        glibc's Unicode converters (libmtp converts with iconv).
#
# A PROGRAM that is not a path is looked up in PATH. What the guest needs of the
# kernel package is kept in OUT_DIR/kernel and reused; the initramfs is made anew
# on every run.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 OUT_DIR INIT [PROGRAM...]" >&2; exit 2; }
out=$1
init=$2
shift 2
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Modules the guest loads; their dependencies are added before them.
wanted_modules=(usb-common usbcore xhci-hcd xhci-pci virtio_pci virtio_console)

log() { echo "make_guest: $*" >&2; }

# --- the kernel ------------------------------------------------------------------
# Kept in OUT_DIR/kernel: vmlinuz, the modules the guest loads and their load
# order. Made anew when the wanted modules change.
kernel_dir=$out/kernel
stamp="modules: ${wanted_modules[*]}"
if [ ! -f "$kernel_dir/stamp" ] || [ "$(cat "$kernel_dir/stamp")" != "$stamp" ]; then
  rm -rf "$kernel_dir"
  mkdir -p "$kernel_dir/download" "$kernel_dir/modules"
  package_of_metapackage() {
    apt-cache depends linux-image-amd64 2>/dev/null |
      sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1
  }
  package=$(package_of_metapackage)
  download() {
    # As root, apt would drop to its sandbox user, which may not write here.
    local sandbox=()
    [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
    (cd "$kernel_dir/download" && apt-get download -q "${sandbox[@]}" "$package" </dev/null >&2)
  }
  if [ -z "$package" ] || ! download; then
    log "refreshing the package lists"
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    "${as_root[@]}" apt-get update -q </dev/null >&2
    package=$(package_of_metapackage)
    [ -n "$package" ] || { log "cannot resolve linux-image-amd64"; exit 1; }
    download
  fi
  tree=$kernel_dir/tree
  dpkg-deb -x "$kernel_dir"/download/"$package"_*.deb "$tree"
  version=$(ls "$tree/lib/modules")
  cp "$tree/boot/vmlinuz-$version" "$kernel_dir/vmlinuz"

  # Module name (with "_" for "-") to file.
  declare -A module_file=()
  while read -r file; do
    name=$(basename "$file" .ko)
    module_file[${name//-/_}]=$file
  done < <(find "$tree/lib/modules/$version/kernel" -name '*.ko')
  declare -A placed=()
  order=()
  place_module() {
    local key=${1//-/_}
    [ -z "${placed[$key]:-}" ] || return 0
    local file=${module_file[$key]:-}
    [ -n "$file" ] || { log "kernel module not found: $1"; exit 1; }
    placed[$key]=1
    local depends dependency
    depends=$(objcopy -O binary --only-section=.modinfo "$file" /dev/stdout | tr '\0' '\n' |
              sed -n 's/^depends=//p')
    for dependency in ${depends//,/ }; do place_module "$dependency"; done
    order+=("$(basename "$file")")
    cp "$file" "$kernel_dir/modules/"
  }
  for module in "${wanted_modules[@]}"; do place_module "$module"; done
  printf '%s\n' "${order[@]}" > "$kernel_dir/modules.order"
  echo "$version" > "$kernel_dir/version"

  rm -rf "$tree" "$kernel_dir/download"
  echo "$stamp" > "$kernel_dir/stamp"
fi
version=$(cat "$kernel_dir/version")
cp "$kernel_dir/vmlinuz" "$out/vmlinuz.new"
mv "$out/vmlinuz.new" "$out/vmlinuz"

# --- the root file system ----------------------------------------------------------
root=$out/root
rm -rf "$root"
mkdir -p "$root"/usr/{bin,sbin,lib,lib64,local/bin} "$root"/{dev,proc,sys,tmp,run,etc,root}
ln -s usr/bin "$root/bin"
ln -s usr/sbin "$root/sbin"
ln -s usr/lib "$root/lib"
ln -s usr/lib64 "$root/lib64"

# busybox and its applets (links made here, so the guest starts at once).
busybox=/bin/busybox
[ -x "$busybox" ] || { log "busybox-static is not installed"; exit 1; }
cp "$busybox" "$root/usr/bin/busybox"
"$busybox" --list-full | while read -r applet; do
  target=$root/$applet
  mkdir -p "$(dirname "$target")"
  [ -e "$target" ] || [ -L "$target" ] || ln -s /usr/bin/busybox "$target"
done

# Debugging information only makes the initramfs slower to load.
strip_debug() { objcopy --strip-debug "$1" 2>/dev/null || true; }

# A library copied to the same path in the guest (following symbolic links).
copy_same_path() {
  local path=$1
  local target=$root$path
  [ -e "$target" ] && return 0
  mkdir -p "$(dirname "$target")"
  cp -L "$path" "$target"
  strip_debug "$target"
}

libc_dir=
for program in "$@"; do
  if [[ $program != */* ]]; then
    resolved=$(command -v "$program") || { log "program not found: $program"; exit 1; }
    program=$resolved
  fi
  [ -x "$program" ] || { log "not an executable: $program"; exit 1; }
  cp -L "$program" "$root/usr/local/bin/"
  strip_debug "$root/usr/local/bin/$(basename "$program")"
  if ldd "$program" | grep -q 'not found'; then
    log "libraries of $program missing:"; ldd "$program" | grep 'not found' >&2; exit 1
  fi
  # "name => /path (address)" and "/path (address)"; the vDSO has no path.
  while read -r library; do
    copy_same_path "$library"
    case $library in */libc.so.*) libc_dir=$(dirname "$(readlink -f "$library")") ;; esac
  done < <(ldd "$program" | sed -n -e 's/^.*=> \(\/[^ ]*\) (0x.*$/\1/p' \
                                   -e 's/^[[:space:]]*\(\/[^ ]*\) (0x.*$/\1/p')
done

if [ -n "$libc_dir" ]; then
  gconv=$libc_dir/gconv
  mkdir -p "$root$gconv"
  for name in UTF-16.so UTF-32.so UNICODE.so gconv-modules; do
    cp -L "$gconv/$name" "$root$gconv/"
  done
  if [ -d "$gconv/gconv-modules.d" ]; then
    mkdir -p "$root$gconv/gconv-modules.d"
    cp -L "$gconv"/gconv-modules.d/*.conf "$root$gconv/gconv-modules.d/"
  fi
fi

mkdir -p "$root/lib/modules"
cp "$kernel_dir"/modules/*.ko "$root/lib/modules/"
cp "$kernel_dir/modules.order" "$root/etc/modules.order"

cp "$init" "$root/init"
chmod 755 "$root/init"

(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) \
  > "$out/initramfs.cpio.new"
mv "$out/initramfs.cpio.new" "$out/initramfs.cpio"
rm -rf "$root"
log "guest ready in $out (kernel $version, initramfs $(du -h "$out/initramfs.cpio" | cut -f1))"
