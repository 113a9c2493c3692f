#!/bin/sh
# /init of the MTP test guest: mounts, starts udevd, loads the USB and virtio
# console modules, waits for the USB devices QEMU attached (guest_usb_devices=N
# on the kernel command line), then runs the agent on its virtio-serial port
# until the test side goes away, and powers off.
export PATH=/usr/local/bin:/usr/bin:/usr/sbin HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
say() { echo "guest: $* (uptime $(cut -d' ' -f1 /proc/uptime))"; }
say "init"

# libusb learns of plugged and unplugged devices from udev's events only.
systemd-udevd --daemon || say "udevd did not start"

while read -r module; do
  insmod "/lib/modules/$module" || say "cannot load $module"
done < /etc/modules.order

# USB devices proper (not root hubs, not interfaces): 1-1, 2-1.3, ...
usb_devices() { ls /sys/bus/usb/devices | grep -c '^[0-9]*-[0-9.]*$'; }
want=${guest_usb_devices:-0}
tries=0
while [ "$(usb_devices)" -lt "$want" ] && [ $tries -lt 200 ]; do
  usleep 50000
  tries=$((tries + 1))
done
say "usb devices: $(usb_devices) of $want"

port=
tries=0
while [ -z "$port" ] && [ $tries -lt 200 ]; do
  for p in /sys/class/virtio-ports/*; do
    [ "$(cat "$p/name" 2>/dev/null)" = tamsel.agent ] && port=/dev/$(basename "$p")
  done
  [ -n "$port" ] || usleep 50000
  tries=$((tries + 1))
done
if [ -z "$port" ]; then
  say "no agent port"
else
  say "agent on $port"
  mtp-guest-agent "$port"
  say "agent ended with status $?"
fi
poweroff -f
