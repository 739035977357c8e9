# ./run.sh full-system's EC2 road (HA_DEMO_PLATFORM=ec2; sourced by scripts/full_system_demo.sh).
# The cloud is the EC2 endpoint's stand-in (platform/ec2_sim), a process of the demonstration on
# 127.0.0.1 over TLS, its state under its own root ("$x/ec2": the volumes, instances and snapshots
# in model.xml, each request in requests.log, a volume's bytes in volumes/<id>.img). The replica
# host is the appliance instance i-app of that cloud: a volume attached to it is a disk of the
# replica host. The engines reach the endpoint by the "ec2_api" of their cloud_config.xml and
# trust its authority as tls/ec2_ca.pem; the master's account is added with ha_cloud_account
# (the keys checked with the endpoint, the secret read from its standard input).
ec2_account=demo-account ec2_region=us-east-1 ec2_port=

# The endpoint's keys, a certificate for 127.0.0.1 from an authority made for the run, its
# model; then the process, recorded as the "ec2 endpoint", and the port it took.
ec2_endpoint_start() {
  local e=$x/ec2 said=
  mkdir -p -m 700 "$e" "$e/tls"
  # The account's keys, made for the run; the secret only in 0600 files.
  ec2_key=AKID$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
  (umask 077 && head -c 30 /dev/urandom | base64 | tr -d '\n' >"$x/account_secret" &&
    printf '%s %s\n' "$ec2_key" "$(cat "$x/account_secret")" >"$e/credentials.cfg")
  echo "$ec2_region" >"$e/region"
  (umask 077 &&
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Demo EC2 authority $$" \
      -keyout "$e/tls/ca.key" -out "$e/tls/ca.pem" &&
    openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$e/tls/server.key" -out "$e/tls/server.csr" &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$e/tls/ext.cnf" &&
    openssl x509 -req -in "$e/tls/server.csr" -CA "$e/tls/ca.pem" -CAkey "$e/tls/ca.key" -CAcreateserial \
      -days 2 -extfile "$e/tls/ext.cnf" -out "$e/tls/server.crt" &&
    cat "$e/tls/server.key" "$e/tls/server.crt" >"$e/tls/server.pem") >"$demo/tool.out" 2>&1 ||
    fail "the EC2 endpoint's certificate was not made: $(tail -n 3 "$demo/tool.out")"
  # The appliance instance (the replica host, its root volume), the account's security group
  # whose owner the account check reads; started and stopped instances settle at the next look.
  cat >"$e/model.xml" <<MODEL
<model>
 <volume id="vol-root" size="8" zone="${ec2_region}a" state="in-use"/>
 <instance id="i-app" type="t2.micro" zone="${ec2_region}a" state="running" private_ip="10.0.0.5" devices="/dev/sda1=vol-root" host="$r"/>
 <security_group id="sg-1" name="default" owner="111122223333" vpc="vpc-1" description="the demo's"/>
 <instance_states polls="1"/>
 <new_snapshot state="completed"/>
</model>
MODEL
  rm -f "$e/ready" && mkfifo -m 600 "$e/ready"
  HA_HOST_ROOT=$x setsid "$bin/ec2_sim" --root "$x" --listen 127.0.0.1:0 >"$e/ready" 2>"$demo/ec2_sim.txt" 8>&- &
  recorded "ec2 endpoint" $!
  read -r -t 30 said <"$e/ready" || true
  rm -f "$e/ready"
  ec2_port=${said#listening }
  [[ $said == "listening "* ]] && [[ $ec2_port =~ ^[0-9]+$ ]] ||
    fail "the EC2 endpoint did not start: $(tail -n 3 "$demo/ec2_sim.txt")"
  # Each host trusts the authority; its file names the endpoint.
  local root
  for root in "$m" "$r"; do
    mkdir -p "$root/tls" "$root/config_$([ "$root" = "$m" ] && echo "$mport" || echo "$rport")"
    cp "$e/tls/ca.pem" "$root/tls/ec2_ca.pem"
  done
  printf '<?xml version="1.0"?>\n<zk_cloud><AmazonEC2><ec2_api url="127.0.0.1:%s"/></AmazonEC2></zk_cloud>\n' "$ec2_port" |
    tee "$m/config_$mport/cloud_config.xml" >"$r/config_$rport/cloud_config.xml"
  say "The EC2 endpoint's stand-in on 127.0.0.1:$ec2_port ($e): the replica host is its instance i-app"
}

# The master's account, as a user adds it: checked with the endpoint, then kept under the
# deployment's key. The replica gets it from the master when the scenario runs.
ec2_account_add() {
  HA_HOST_ROOT=$m "$bin/ha_cloud_account" "$m/config_$mport" "$ec2_account" "$ec2_region" "$ec2_key" \
    <"$x/account_secret" >"$demo/tool.out" 2>&1 8>&- || fail "$(tail -n 3 "$demo/tool.out")"
  rm -f "$x/account_secret"
  say "$(cat "$demo/tool.out")"
}

# The cloud settings of the scenario's hosts: the master's account on both (a backward
# configuration's look-ups read host 1's), the appliance instance on the replica.
ec2_master_props() {
  data CloudProvider AmazonEC2 CloudProviderType
  data CloudAccount "$ec2_account" String
  data CloudRegion "$ec2_region" String
}
ec2_replica_props() { ec2_master_props; data CloudInstanceID i-app String; }

# What the switch-over puts into the recovery instance's system: EC2's paravirtual drivers
# as the appliance keeps them from its image.
ec2_driver_kit() {
  local kit=$r/vm/12/DMPS/VM_INIT/ec2/DRV_INJECT
  mkdir -p "$kit/XenPV"
  printf 'rem the appliance image'"'"'s driver installer\r\n' >"$kit/install_PV_drivers.bat"
  echo dpinst >"$kit/XenPV/dpinst"
}

# ---- what the screen shows, from the endpoint's model ----
ec2_attr() { # <element line> <attribute>
  sed -n "s/.* $2=\"\\([^\"]*\\)\".*/\\1/p" <<<"$1"
}
ec2_model() { cat "$x/ec2/model.xml" 2>/dev/null || true; }
# Each instance: its state and type, its volumes (device, id, size, the image's bytes), the
# snapshots of its volumes.
ec2_vm_lines() {
  local model line id dev vols d vol img any=0 snaps
  model=$(ec2_model)
  while read -r line; do
    [ -n "$line" ] || continue
    any=1 id=$(ec2_attr "$line" id) vols=
    dev=$(ec2_attr "$line" devices)
    for d in ${dev//;/ }; do
      vol=${d#*=} vol=${vol%%:*}
      img=$x/ec2/volumes/$vol.img
      vols+=" ${d%%=*} $vol ($(grep -o "<volume [^>]*id=\"$vol\"[^>]*" <<<"$model" | grep -o ' size="[0-9]*"' | tr -dc 0-9) GiB$([ -f "$img" ] && echo ", image $(($(du -k "$img" | cut -f1) >> 10)) MiB used"))"
    done
    snaps=0
    for d in ${dev//;/ }; do
      vol=${d#*=} vol=${vol%%:*}
      snaps=$((snaps + $(grep -c "<snapshot [^>]*volume=\"$vol\"" <<<"$model")))
    done
    printf '  instance %s (%s): %s; volumes:%s; snapshots %s\n' "$id" "$(ec2_attr "$line" type)" \
      "$(ec2_attr "$line" state)" "${vols:- none}" "$snaps"
  done < <(grep -o '<instance [^>]*' <<<"$model")
  [ "$any" = 1 ] || echo "  no instance yet"
}
# The recovery instance (one the replica made) runs.
ec2_vm_on() { ec2_model | grep -o '<instance [^>]*' | grep -v 'id="i-app"' | grep -q 'state="running"'; }
# The replica's volumes' images, as the files read_back opens.
ec2_vm_disks() { ls "$x"/ec2/volumes/*.img 2>/dev/null || true; }
# What a test asked of the endpoint: the actions of requests.log.
ec2_asked() { grep -q "^$1 " "$x/ec2/requests.log" 2>/dev/null; }
# The screen's and the steps' views of the platform, the endpoint's in place of the server's.
ec2_views() {
  vm_lines() { ec2_vm_lines; }
  vm_on() { ec2_vm_on; }
  vm_disks() { ec2_vm_disks; }
  disk_file() { echo "$1"; }
}

# ---- a on EC2: what the test asked of the endpoint ----
# The test instance starts on a volume made from a snapshot of the replica's volume, and
# that volume and the snapshot are deleted after it: the replica's own volume is never
# started, so "revert" is the test's volume going. Each said from the endpoint's requests.
# Whether the endpoint was asked, in this order, for requests matching each pattern, from
# the last test snapshot on.
ec2_in_order() { # <pattern>...
  local IFS=$'\t'
  awk -v want="$*" 'BEGIN {n = split(want, w, "\t")}
    /^CreateSnapshot Description=Integrity Testing / {i = 1}
    i && i <= n && $0 ~ w[i] {i++}
    END {exit !(i > n)}' "$x/ec2/requests.log" 2>/dev/null
}
ec2_step_ar() {
  local said ok=0 vol
  step_send source RunAr to=2 Auto=True
  say "a: assured-recovery test asked: $(echo "$said" | tr '\n' ' ' | cut -c1-200)"
  [[ $said == *'Result="True"'* ]] || return 1
  until_shown "the test ended on the replica (SR00392)" filed SR00392 || return 1
  vol=$(sed -n 's/^CreateSnapshot Description=Integrity Testing .*VolumeId=\([^ ]*\) .*/\1/p' "$x/ec2/requests.log" 2>/dev/null | tail -1)
  if [ -n "$vol" ]; then say "a: the endpoint took the test's snapshot of the replica's volume $vol (CreateSnapshot)"; else say "a: the endpoint was asked for no test snapshot"; ok=1; fi
  if ec2_in_order '^CreateVolume .*SnapshotId=' '^AttachVolume ' '^StartInstances '; then
    say "a: the test instance started on a volume made from that snapshot (CreateVolume, AttachVolume, StartInstances)"
  else
    say "a: no test instance started on a volume made from the snapshot"; ok=1
  fi
  if ec2_in_order '^StartInstances ' '^StopInstances ' '^DeleteVolume ' '^DeleteSnapshot '; then
    say "a: reverted: the test instance stopped, its volume and the snapshot deleted (StopInstances, DeleteVolume, DeleteSnapshot); $vol untouched"
  else
    say "a: the test instance was not stopped, or its volume and the snapshot not deleted"; ok=1
  fi
  until_shown "the replica resumed after the test (IR00344)" filed IR00344 || return 1
  if filed SR00389 && ! filed ER00388; then say "a: the test passed (SR00389)"; else say "a: the test failed (ER00388)"; ok=1; fi
  return "$ok"
}
# The steps' EC2 forms, and what the switch-over puts on the replica's system volume, which
# the restore brings back: EC2's drivers kit for the recovery instance's first start.
ec2_steps() {
  step_ar() { ec2_step_ar; }
  made_also='^Only in '"$look"'/mnt: DRV_INJECT$'
  server_line="$x/ec2 (the EC2 endpoint's stand-in on 127.0.0.1:$ec2_port: model.xml, requests.log, volumes/)"
}
