#!/usr/bin/env bash
# Times the upload clients against curl -T (FTP) and OpenSSH's sftp in batch
# mode (SFTP) on loopback: starts pure-ftpd (a virtual user) and sshd (the
# test user lmrupload, password and key logins) with their own configuration
# in a temporary folder, runs iebench's upload cases and stops the servers it
# started (their process groups only).
# Usage (as root): bench/uploadbench.sh [BUILD] [SIZE_MB] [REPEAT]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
mb=${2:-500}
repeat=${3:-3}
[ "$(id -u)" = 0 ] || { echo "uploadbench: needs root (it creates a system user and starts sshd)" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
fpid= spid=
cleanup() {
  for p in $fpid $spid; do kill -- "-$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

freeport() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
waitport() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

user=lmrupload
pw=Upl0ad-Bench-7
id "$user" >/dev/null 2>&1 || useradd -m -d "/home/$user" -s /bin/sh "$user"
echo "$user:$pw" | chpasswd
home=$(getent passwd "$user" | cut -d: -f6)
uid=$(id -u "$user")
gid=$(id -g "$user")

# FTP: a virtual user without chroot; a SHA-512 crypt hash keeps the login fast.
mkdir "$work/ftphome"
chown "$uid:$gid" "$work/ftphome"
hash=$(printf '%s\n' "$pw" | openssl passwd -6 -stdin)
echo "benchftp:$hash:$uid:$gid::$work/ftphome::::::::::::" > "$work/pureftpd.passwd"
pure-pw mkdb "$work/pureftpd.pdb" -f "$work/pureftpd.passwd"
fport=$(freeport)
setsid /usr/sbin/pure-ftpd -S "127.0.0.1,$fport" -l "puredb:$work/pureftpd.pdb" -E -H >"$work/ftpd.log" 2>&1 &
fpid=$!

# SSH: own host key, a client key for sftp's batch mode, internal-sftp.
ssh-keygen -q -t ed25519 -N "" -f "$work/hostkey"
ssh-keygen -q -t ed25519 -N "" -f "$work/clientkey"
cp "$work/clientkey.pub" "$work/authorized_keys"
sport=$(freeport)
mkdir -p /run/sshd
cat > "$work/sshd_config" <<CFG
Port $sport
ListenAddress 127.0.0.1
HostKey $work/hostkey
PidFile none
UsePAM no
PasswordAuthentication yes
PubkeyAuthentication yes
AuthorizedKeysFile $work/authorized_keys
KbdInteractiveAuthentication no
PermitRootLogin no
AllowUsers $user
Subsystem sftp internal-sftp
ForceCommand internal-sftp
StrictModes no
CFG
setsid /usr/sbin/sshd -D -e -f "$work/sshd_config" >"$work/sshd.log" 2>&1 &
spid=$!
waitport "$fport" || { cat "$work/ftpd.log"; exit 1; }
waitport "$sport" || { cat "$work/sshd.log"; exit 1; }
echo "[127.0.0.1]:$sport $(cut -d' ' -f1,2 "$work/hostkey.pub")" > "$work/known_hosts"

head -c "$((mb << 20))" /dev/urandom > "$work/upload.bin"
LMR_BENCH_UPLOAD_FILE="$work/upload.bin" \
LMR_BENCH_FTP="127.0.0.1 $fport benchftp $pw $work/ftphome" \
LMR_BENCH_SFTP="127.0.0.1 $sport $user $pw $home" \
LMR_BENCH_SFTP_KEY="$work/clientkey" \
LMR_BENCH_KNOWN_HOSTS="$work/known_hosts" \
  "$build/bin/iebench" --only upload --repeat "$repeat"
