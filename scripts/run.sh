#!/usr/bin/env bash
# The main job: a complete payment site on this machine.
#
# Builds what is missing, prepares a working directory (./site by default) with fresh secrets,
# a key, a test CA and merchant parameters that point at the card-host simulator, starts the
# simulator and the server, runs a short lane script (Sale, Void, Return, BatchSummary,
# BatchClose) and keeps both running until Ctrl-C. With a display (DISPLAY or WAYLAND_DISPLAY)
# the server shows its operator window; closing the window stops the server and this script.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
site="${1:-$root/site}"
lane_port=9000
host_port=8443
merchant=SANDBOX00001

"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target vendrix vendrix-hostsim vendrix-lane
bin="$root/build/bin"

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in $lane_port $host_port; do
  if port_busy "$p"; then
    echo "run.sh: port $p is already in use on 127.0.0.1; stop what listens there first" >&2
    exit 1
  fi
done

mkdir -p "$site"
cd "$site"
if [ ! -f vendrix.secrets ]; then
  "$bin/vendrix" init
fi
if [ ! -f ca/ca.pem ]; then
  "$bin/vendrix-hostsim" --make-test-ca ca >/dev/null
fi
mkdir -p locks
cat > vendrix.conf <<EOF
# Written by scripts/run.sh for the sandbox.
listen_port = $lane_port
ca_file = $site/ca/ca.pem
lock_dir = $site/locks
EOF
"$bin/vendrix" params set 1=$merchant 2=LANE01 3=SANDBOXDID01 \
  5=127.0.0.1:$host_port 6=127.0.0.1:$host_port 11=Y "19=Sandbox Shop" >/dev/null

pids=()
stop_all() {
  trap - INT TERM
  [ -n "${stopped:-}" ] && return 0
  stopped=1
  echo
  echo "Stopping the server and the simulator ..."
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "Stopped. The site stays in $site (logs in $site/CORVANE_LOGS)."
}
trap 'stop_all; exit 0' INT TERM

"$bin/vendrix-hostsim" --port $host_port --cert ca/server.pem --key ca/server.key \
  --record hostsim-requests.log > hostsim.out 2>&1 &
pids+=($!)
"$bin/vendrix" < /dev/null > vendrix.out 2>&1 &
server=$!
pids+=($server)

echo "Waiting for the server to come up on port $lane_port ..."
for _ in $(seq 1 150); do
  port_busy $lane_port && break
  if ! kill -0 "$server" 2>/dev/null; then
    echo "run.sh: the server stopped during start-up:" >&2
    cat vendrix.out >&2
    exit 1
  fi
  sleep 0.2
done
port_busy $lane_port || { echo "run.sh: the server did not open port $lane_port" >&2; cat vendrix.out >&2; stop_all; exit 1; }

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && ! grep -q 'no operator window' vendrix.out; then
  window="up on display ${DISPLAY:-$WAYLAND_DISPLAY}: the traffic list shows every host exchange; closing it stops the server"
else
  window="not shown (no usable display): the console operator writes to $site/vendrix.out"
fi
echo "Operator window: $window"

# One line per final reply; the first approval also in full. The lane's interim "Queued" replies
# are left out.
summarise() {
  python3 -c '
import re, sys
text = sys.stdin.read()
docs = [d for d in re.split(r"(?=<\?xml )", text) if d.strip()]
def get(doc, name):
    m = re.search(r"<%s>([^<]*)</%s>" % (name, name), doc)
    return m.group(1) if m else ""
shown_full = False
print("%-22s %10s  %-9s %-6s %-8s %s" % ("operation", "amount", "status", "code", "auth", "record / text"))
for doc in docs:
    text = get(doc, "TextResponse")
    if text.startswith("Queued:"):
        continue
    op = get(doc, "TranCode")
    if not op:
        m = re.search(r"</CmdResponse>\s*<(\w+)>", doc)
        op = m.group(1) if m else "-"
    amount = get(doc, "Purchase") or get(doc, "NetBatchTotal") or "-"
    status = get(doc, "CmdStatus")
    tail = get(doc, "RecordNo") or text
    print("%-22s %10s  %-9s %-6s %-8s %s" % (op, amount, status, get(doc, "KLTXReturnCode"), get(doc, "AuthCode") or "-", tail))
    if status == "Approved" and not shown_full:
        shown_full = True
        print("  The whole reply document of this first approval:")
        for line in doc.rstrip().splitlines():
            print("    " + line.expandtabs(2))
'
}

lane=("$bin/vendrix-lane" --secrets "$site/vendrix.secrets" --port $lane_port)
card=(--merchant $merchant --acct 4111111111111111 --exp 1230)
echo
echo "=== A lane: Sale 10.00, Void of record 00001, Sale 25.00, Return 5.00, BatchSummary, BatchClose ==="
set +e
"${lane[@]}" sale "${card[@]}" --amount 10.00 \
  -- void --merchant $merchant --record-no 00001 --amount 10.00 \
  -- sale "${card[@]}" --amount 25.00 \
  -- return "${card[@]}" --amount 5.00 \
  -- batch-summary --merchant $merchant \
  -- batch-close --merchant $merchant > lane-replies.xml
lane_status=$?
set -e
summarise < lane-replies.xml
[ "$lane_status" -eq 0 ] || echo "(the lane script ended with status $lane_status)"
echo "(every reply document: $site/lane-replies.xml)"

cat <<EOF

=== The site is running ===
Server:     127.0.0.1:$lane_port   (working directory $site; output in $site/vendrix.out)
Window:     $window
Simulator:  https://127.0.0.1:$host_port  (requests it received: $site/hostsim-requests.log)
Secrets:    $site/vendrix.secrets  (lanes are provisioned with passphrase_a and passphrase_c)
More lanes:
  $bin/vendrix-lane --secrets $site/vendrix.secrets --port $lane_port sale --merchant $merchant --acct 4111111111111111 --exp 1230 --amount 12.34
  $bin/vendrix-lane --secrets $site/vendrix.secrets --port $lane_port batch-summary --merchant $merchant
  $bin/vendrix-lane --secrets $site/vendrix.secrets --port $lane_port --lanes 10 --count 20 sale --merchant $merchant --acct 4111111111111111 --exp 1230 --amount 1.00
Press Ctrl-C to stop.
EOF
wait "$server" || true
stop_all
