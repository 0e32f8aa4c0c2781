#!/bin/sh
# A real AirPlay receiver for tests, run inside a network namespace of the test's own:
# a private system bus, avahi-daemon on it (shairport-sync advertises through avahi) and
# shairport-sync writing what it plays to a file.
# Usage: shairport_peer.sh DIR NAME PORT   (DIR gets pcm.raw and the logs)
set -eu
D=$1
NAME=$2
PORT=$3
mount -t tmpfs tmpfs /run
mkdir -p /run/avahi-daemon /run/dbus "$D/services"
mount --bind "$D/services" /etc/avahi/services
# A bus of our own that lets avahi own its name and shairport-sync talk to it.
cat > "$D/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$D/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat > "$D/avahi.conf" <<CONF
[server]
host-name=elvoria-airplay
domain-name=local
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
CONF
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$D/bus"
dbus-daemon --config-file="$D/bus.conf" --nofork --nopidfile --print-address=1 > "$D/bus.addr" 2> "$D/bus.err" &
i=0
while [ ! -s "$D/bus.addr" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
/usr/sbin/avahi-daemon -f "$D/avahi.conf" --no-drop-root --no-chroot --no-rlimits > "$D/avahi.log" 2>&1 &
i=0
until dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.ListNames 2>/dev/null | grep -q org.freedesktop.Avahi; do
  [ $i -lt 100 ] || break
  sleep 0.05
  i=$((i + 1))
done
printf 'general = { };\n' > "$D/sps.conf"
exec shairport-sync -c "$D/sps.conf" -a "$NAME" -p "$PORT" -o stdout > "$D/pcm.raw" 2> "$D/sps.err"
