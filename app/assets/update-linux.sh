#!/bin/sh
# HALVYN update helper (Linux). Started by the app with the path of the job's plan.json:
#
#   update-linux.sh <job folder>/plan.json
#
# It tells the app that it is ready ("status.json" {"state":"waiting"} and the "ready" marker),
# waits for the app (the plan's parentPid) to end, gives up when the app leaves a "cancel"
# marker, then copies the installer into the private job folder, checks the copy's SHA-256
# against the plan and runs the copy (an "MZ" line followed by a POSIX shell script). It then
# starts the app again with a readiness request and waits for the app's receipt, and records
# the outcome in "status.json": {"state":"complete"} or
# {"state":"failed","detail":...,"recovered":...}.

PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 077

plan=$1
job=${plan%/*}
receipt_wait_steps=600 # tenths of a second

# The outcome for the app and the prune: written whole, then renamed into place.
write_status() {
  printf '%s' "$1" >"$job/status.json.tmp" && mv -f "$job/status.json.tmp" "$job/status.json"
}

# Texts of our own only; quotes and backslashes are dropped so the JSON stays valid.
fail() {
  detail=$(printf '%s' "$1" | tr -d '"\\' | tr '\n' ' ')
  write_status "{\"state\":\"failed\",\"detail\":\"$detail\",\"recovered\":$2}"
  echo "update failed: $detail"
  exit 1
}

# The plan is written one key per line. A string value that carries an escape is refused
# rather than guessed at.
plan_string() {
  value=$(sed -n "s/^  \"$1\": \"\(.*\)\",\{0,1\}\$/\1/p" "$plan")
  case $value in
    *\\*) return 1 ;;
  esac
  [ -n "$value" ] || return 1
  printf '%s' "$value"
}

plan_integer() {
  value=$(sed -n "s/^  \"$1\": \([0-9][0-9]*\),\{0,1\}\$/\1/p" "$plan")
  [ -n "$value" ] || return 1
  printf '%s' "$value"
}

# Starts the app (after a failure, the build that is installed) apart from this script.
relaunch() {
  if [ -n "$1" ]; then
    "$executable" "$1" </dev/null >/dev/null 2>&1 &
  else
    "$executable" </dev/null >/dev/null 2>&1 &
  fi
}

cancelled() {
  [ -e "$job/cancel" ]
}

case $plan in
  /*) ;;
  *) echo "the plan path must be absolute" >&2; exit 2 ;;
esac
case $job in
  *\"* | *\\*) echo "unsupported job folder: $job" >&2; exit 2 ;;
esac
[ -f "$plan" ] || { echo "plan not found: $plan" >&2; exit 2; }
cd -- "$job" || exit 2

installer=$(plan_string installerPath) || fail "update plan has no usable installerPath" true
executable=$(plan_string executablePath) || fail "update plan has no usable executablePath" true
identity=$(plan_string identity) || fail "update plan has no usable identity" true
expected=$(plan_string sha256) || fail "update plan has no usable sha256" true
parent=$(plan_integer parentPid) || fail "update plan has no usable parentPid" true
expected=$(printf '%s' "$expected" | tr 'A-F' 'a-f')

# Ready: the status first, so the app finds it as soon as it sees the marker.
write_status '{"state":"waiting"}'
: >"$job/ready"

while kill -0 "$parent" 2>/dev/null; do
  if cancelled; then
    write_status '{"state":"failed","detail":"the app cancelled the update","recovered":true}'
    exit 0
  fi
  sleep 0.1
done
if cancelled; then
  write_status '{"state":"failed","detail":"the app cancelled the update","recovered":true}'
  exit 0
fi

# The app and its pipes are gone: what this script says from here on goes to the job's log.
exec >>"$job/update.log" 2>&1

# Only a copy in the private job folder is checked and run, so an installer replaced after the
# app verified it is refused.
copy="$job/installer.bin"
cp -- "$installer" "$copy" || { relaunch; fail "cannot copy the update installer" true; }
if [ "$(head -n 1 -- "$copy")" != "MZ" ]; then
  relaunch
  fail "update installer is not an installer" true
fi
actual=$(sha256sum -- "$copy" | cut -d ' ' -f 1)
if [ "$actual" != "$expected" ]; then
  relaunch
  fail "update installer SHA-256 checksum does not match" true
fi
tail -n +2 -- "$copy" >"$job/installer.sh" || { relaunch; fail "cannot unpack the update installer" true; }
sh "$job/installer.sh"
code=$?
if [ "$code" -ne 0 ]; then
  relaunch
  fail "update installer failed with exit code $code" true
fi

# The new build confirms that it came up by writing a receipt named by a fresh nonce.
nonce=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
receipt="$job/application-ready-$nonce.json"
request=$(printf '{"identity":"%s","nonce":"%s","path":"%s"}' "$identity" "$nonce" "$receipt" |
  base64 -w 0)
relaunch "--halvyn-update-readiness=$request"
step=0
while [ "$step" -lt "$receipt_wait_steps" ]; do
  if [ -f "$receipt" ] && grep -q "\"nonce\": *\"$nonce\"" "$receipt"; then
    write_status '{"state":"complete"}'
    exit 0
  fi
  step=$((step + 1))
  sleep 0.1
done
fail "the updated app did not confirm its start" false
