#!/usr/bin/env bash
# Load benchmark: the real server and the card-host simulator in a scratch directory, driven by
# vendrix-lane in load mode. Not a test; run it by hand on a quiet machine.
#
#   bench/run.sh [--bin DIR] [--single-count M] [--latency-lanes N] [--latency-count M] [--latency-interval MS]
#                [--throughput-lanes N] [--throughput-count M] [--memory-lanes N] [--memory-count M]
#                [--host-delay MS] [--tmp DIR] [--keep]
#
# Scenarios, in order (each a "vendrix-lane --lanes N --count M sale ..." run):
#   single      1 lane x 300 sales back to back: p50/p99 of one lane with the server to itself
#   latency     20 lanes x 45 sales (900: one batch holds at most 975), each lane starting a
#               sale every 100 ms (--latency-interval; 0: back to back): p50/p99 of the lane's
#               send-to-final-reply time
#   throughput  100 lanes x 350 sales (over a minute of selling): approved sales/s overall and in
#               the slowest round of <= 900 sales
#   memory      200 lanes x 4 sales (800: one batch holds at most 975): the server's peak resident memory (VmHWM)
#   floor       vendrix-floor against the same simulator, once the server is idle: the CPU of the work
#               a sale cannot avoid (one RSA-2048 decryption, one resumed TLS exchange with the host),
#               and each scenario's server CPU per sale (and the single lane's p50) as a multiple of it
# Latencies are reported as measured and with the simulator's own answer delay (--host-delay,
# default 0: it answers at once) taken off. The scratch directory (the server's working and
# database directory) is made under --tmp (default /tmp); /dev/shm shows the cost of the disk.
# Every scenario also reports the CPU time (user + system, from /proc/<pid>/stat) that the server
# and the simulator spent per approved sale during it, and the server's context switches per
# approved sale (voluntary and not, summed over its threads from /proc/<pid>/task/*/status).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
bin="$here/../build/bin"
single_count=300
latency_lanes=20 latency_count=45 latency_interval=100
throughput_lanes=100 throughput_count=350
memory_lanes=200 memory_count=4
host_delay=0
keep=0
tmp_base=/tmp

while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin="$2"; shift 2 ;;
    --single-count) single_count="$2"; shift 2 ;;
    --latency-lanes) latency_lanes="$2"; shift 2 ;;
    --latency-count) latency_count="$2"; shift 2 ;;
    --latency-interval) latency_interval="$2"; shift 2 ;;
    --throughput-lanes) throughput_lanes="$2"; shift 2 ;;
    --throughput-count) throughput_count="$2"; shift 2 ;;
    --memory-lanes) memory_lanes="$2"; shift 2 ;;
    --memory-count) memory_count="$2"; shift 2 ;;
    --host-delay) host_delay="$2"; shift 2 ;;
    --tmp) tmp_base="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
  esac
done

bin="$(cd "$bin" && pwd)"
for b in vendrix vendrix-hostsim vendrix-lane vendrix-floor; do
  [ -x "$bin/$b" ] || { echo "run.sh: $bin/$b not built" >&2; exit 1; }
done

work="$(mktemp -d "$tmp_base/vendrix-bench-XXXXXX")"
server_pid="" sim_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  if [ "$keep" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
cd "$work"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "machine: $(nproc) cores, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# The card host, with a throwaway CA that the server is told to trust.
"$bin/vendrix-hostsim" --make-test-ca ca >/dev/null
sim_args=(--port 0 --cert ca/server.pem --key ca/server.key --ping-ms 1)
[ "$host_delay" -gt 0 ] && sim_args+=(--rule "kind=auth action=approve delay=$host_delay")
"$bin/vendrix-hostsim" "${sim_args[@]}" >sim.out 2>sim.err &
sim_pid=$!
for _ in $(seq 100); do grep -q "listening on" sim.out 2>/dev/null && break; sleep 0.1; done
sim_port="$(sed -n 's/.* port \([0-9]*\)$/\1/p' sim.out | head -1)"
[ -n "$sim_port" ] || { echo "run.sh: the simulator did not start" >&2; cat sim.err >&2; exit 1; }

# The server's data directory: secrets, parameters, platform settings.
port="$(free_port)"
"$bin/vendrix" init >/dev/null
"$bin/vendrix" params set 1=445566778899 2=000001 3=00011122233344455566 5=127.0.0.1:"$sim_port" \
  7=0 10=N 11=Y 14=0 >/dev/null
mkdir -p lock
cat >vendrix.conf <<EOF
listen_port = $port
ca_file = $work/ca/ca.pem
lock_dir = $work/lock
EOF
"$bin/vendrix" /started_as_service >server.out 2>server.err &
server_pid=$!
up=0
for _ in $(seq 300); do
  kill -0 "$server_pid" 2>/dev/null || break
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
  sleep 0.1
done
[ "$up" = 1 ] || { echo "run.sh: the server did not start listening" >&2; cat server.err >&2; exit 1; }

lane() {  # lanes count [interval-ms]
  local pace=()
  [ "${3:-0}" -gt 0 ] && pace=(--interval "$3")
  "$bin/vendrix-lane" --port "$port" --secrets vendrix.secrets --lanes "$1" --count "$2" "${pace[@]}" \
    sale --merchant 445566778899 --acct 4111111111111111 --exp 1229 --amount 1.00 | grep '^LOAD' || true
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
minus_delay() { awk -v v="$1" -v d="$host_delay" 'BEGIN { printf "%.2f", v - d }'; }
hwm() { awk '/^VmHWM/ { printf "%.1f MB", $2 / 1024 }' "/proc/$server_pid/status"; }
rss() { awk '/^VmRSS/ { printf "%.1f MB", $2 / 1024 }' "/proc/$server_pid/status"; }
# CPU time of a process so far, in clock ticks (utime + stime; the name in field 2 has no spaces).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
clk_tck="$(getconf CLK_TCK)"
sys_ticks() { awk '{ print $15 }' "/proc/$1/stat"; }
# Context switches of the server so far, voluntary and not, summed over its threads (a thread
# that has ended takes its count with it; the server's threads are kept for its lifetime).
ctxt_switches() {  # pid [voluntary]
  local which='(voluntary|nonvoluntary)'
  [ -n "${2:-}" ] && which='voluntary'
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk -v re="^${which}_ctxt_switches" '$0 ~ re { n += $2 } END { print n + 0 }'
}
cpu_mark() {
  server_cpu0="$(cpu_ticks "$server_pid")"; sim_cpu0="$(cpu_ticks "$sim_pid")"
  server_sys0="$(sys_ticks "$server_pid")"; server_ctxt0="$(ctxt_switches "$server_pid")"
  server_vol0="$(ctxt_switches "$server_pid" voluntary)"
}
server_ms_per_sale() {  # approved -> server CPU ms per approved sale since cpu_mark ("" when none)
  awk -v a="$1" -v s="$(($(cpu_ticks "$server_pid") - server_cpu0))" -v hz="$clk_tck" \
    'BEGIN { if (a > 0) printf "%.3f", s * 1000 / hz / a }'
}
cpu_per_sale() {  # approved -> "server X ms (system Z ms), simulator Y ms"
  local s1 m1 k1
  s1="$(cpu_ticks "$server_pid")"; m1="$(cpu_ticks "$sim_pid")"; k1="$(sys_ticks "$server_pid")"
  awk -v a="$1" -v s="$((s1 - server_cpu0))" -v m="$((m1 - sim_cpu0))" -v k="$((k1 - server_sys0))" -v hz="$clk_tck" \
    'BEGIN { if (a > 0) printf "server %.2f ms (in the kernel %.2f ms), simulator %.2f ms", s * 1000 / hz / a, k * 1000 / hz / a, m * 1000 / hz / a; else print "n/a" }'
}

report() {  # name line
  local line="$2"
  echo "$1: $line"
  echo "  replies/s $(field sales_per_s "$line"), approved sales/s" \
       "$(awk -v a="$(field approved "$line")" -v s="$(field seconds "$line")" 'BEGIN { printf "%.1f", (s > 0 ? a / s : 0) }')," \
       "approved $(field approved "$line") of $(field sales "$line"), errors $(field errors "$line")"
  echo "  lane latency p50 $(field p50_ms "$line") ms, p99 $(field p99_ms "$line") ms;" \
       "less the host's own ${host_delay} ms: p50 $(minus_delay "$(field p50_ms "$line")") ms," \
       "p99 $(minus_delay "$(field p99_ms "$line")") ms"
  local slowest
  slowest="$(field slowest_round_per_s "$line")"
  [ -n "$slowest" ] && echo "  slowest round $slowest sales/s; $(field seconds "$line") s of selling in all"
  echo "  CPU per approved sale: $(cpu_per_sale "$(field approved "$line")")"
  scenario_server_ms+=("$(server_ms_per_sale "$(field approved "$line")")")
  scenario_p50_ms+=("$(minus_delay "$(field p50_ms "$line")")")
  echo "  server context switches per approved sale (all threads):" \
       "$(awk -v a="$(field approved "$line")" -v c="$(($(ctxt_switches "$server_pid") - server_ctxt0))" \
            -v v="$(($(ctxt_switches "$server_pid" voluntary) - server_vol0))" \
            'BEGIN { if (a > 0) printf "%.1f (voluntary %.1f)", c / a, v / a; else print "n/a" }')"
  echo "  server memory now $(rss), peak $(hwm)"
}

# A batch holds at most 975 open items, so the batch is closed before each scenario and the
# throughput scenario runs in rounds of at most 900 sales with a close between them; its rate
# counts the time spent selling only.
close_batch() {
  "$bin/vendrix-lane" --port "$port" --secrets vendrix.secrets --brief batch-close --merchant 445566778899 \
    >/dev/null 2>&1 || true
}
throughput_rounds() {  # lanes count
  local lanes="$1" left="$2" per=$((900 / $1)) approved=0 sales=0 errors=0 seconds=0 line n slowest=""
  [ "$per" -ge 1 ] || per=1
  while [ "$left" -gt 0 ]; do
    n=$((left < per ? left : per))
    close_batch
    line="$(lane "$lanes" "$n")"
    approved=$((approved + $(field approved "$line"))); sales=$((sales + $(field sales "$line")))
    errors=$((errors + $(field errors "$line")))
    seconds="$(awk -v a="$seconds" -v b="$(field seconds "$line")" 'BEGIN { printf "%.3f", a + b }')"
    slowest="$(awk -v m="$slowest" -v r="$(field sales_per_s "$line")" 'BEGIN { print (m == "" || r + 0 < m + 0) ? r : m }')"
    left=$((left - n))
  done
  echo "LOAD lanes=$lanes count=$2 sales=$sales approved=$approved declined=0 errors=$errors seconds=$seconds" \
       "sales_per_s=$(awk -v s="$sales" -v t="$seconds" 'BEGIN { printf "%.1f", (t > 0 ? s / t : 0) }')" \
       "p50_ms=$(field p50_ms "$line") p99_ms=$(field p99_ms "$line") slowest_round_per_s=$slowest"
}

scenario_server_ms=()
scenario_p50_ms=()
# Each scenario's CPU figure counts from just before its own selling starts (the closes between
# throughput rounds are included in that scenario's figure).
close_batch
cpu_mark
report "single lane (1 lane x $single_count, back to back)" "$(lane 1 "$single_count")"
close_batch
pace_text="a sale every ${latency_interval} ms per lane"
[ "$latency_interval" -gt 0 ] || pace_text="back to back"
cpu_mark
report "latency ($latency_lanes lanes x $latency_count, $pace_text)" \
  "$(lane "$latency_lanes" "$latency_count" "$latency_interval")"
cpu_mark
report "throughput ($throughput_lanes lanes x $throughput_count, rounds of <= 900)" \
  "$(throughput_rounds "$throughput_lanes" "$throughput_count")"
close_batch
cpu_mark
report "memory ($memory_lanes lanes x $memory_count)" "$(lane "$memory_lanes" "$memory_count")"

# The yardstick, measured while the server is idle: the unavoidable work of one sale, on one
# thread, with the crypto library alone.
floor_line="$("$bin/vendrix-floor" --port "$sim_port" --count 300 | grep '^FLOOR' || true)"
floor_ms="$(field floor_ms "$floor_line")"
if [ -n "$floor_ms" ]; then
  echo "floor (vendrix-floor, one thread, 300 of each): RSA-2048 decryption $(field rsa_ms "$floor_line") ms" \
       "+ resumed host exchange $(field exchange_ms "$floor_line") ms = $floor_ms ms of CPU per sale" \
       "($(field resumed "$floor_line") of 300 exchanges resumed)"
  ratios=""
  names=(single latency throughput memory)
  for i in "${!names[@]}"; do
    ms="${scenario_server_ms[$i]:-}"
    [ -n "$ms" ] && ratios+="$(awk -v n="${names[$i]}" -v m="$ms" -v f="$floor_ms" 'BEGIN { printf " %s %.2fx", n, m / f }')"
  done
  echo "  server CPU per approved sale over the floor:$ratios"
  p50_ratio="$(awk -v p="${scenario_p50_ms[0]:-}" -v f="$floor_ms" 'BEGIN { if (p != "") printf "%.2fx", p / f }')"
  [ -n "$p50_ratio" ] && echo "  single lane p50 (less the host's delay) over the floor: $p50_ratio"
else
  echo "floor: vendrix-floor did not run"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
