# The full-system demonstration's Xen host (HA_DEMO_PLATFORM=xen), sourced by
# scripts/full_system_demo.sh: the simulated XenAPI host (platform/xenapi_sim) as a process
# of the run, its state under "$x" (server/xenapi/: the objects in world.xml, the disks'
# contents in sr/<sr uuid>/<vdi uuid>, the users by password digest, its TLS key and the
# requests it took), reached over TLS at 127.0.0.1 on the port it chose, its authority
# trusted by the replica host (tls/xen_ca.pem). The replica host is its appliance (the
# running machine whose guest reports 127.0.0.1): a disk plugged into it becomes a disk of
# the replica's host root, as a Xen host hot-plugs one into its running guest; a machine
# started reports its guest tools' metrics, as the replica machine's system would.
#   xen_start_server   the world, the user root with a password made for the run, the server
# Then the screen's and the steps' readings of the Xen host replace the simulated server's.

xen_host_uuid=b0000000-0000-4000-8000-000000000001
xen_sr_uuid=c0000000-0000-4000-8000-000000000001 xen_appliance_uuid=e2000000-0000-4000-8000-000000000001

# One object of the world: class, reference, uuid, its <field> elements.
xen_object() { printf ' <object class="%s" ref="OpaqueRef:%s" uuid="%s">%s</object>\n' "$@"; }
xen_field() { # name value [type]
  if [ -n "${3:-}" ]; then printf '<field name="%s" type="%s">%s</field>' "$1" "$3" "$2"; else printf '<field name="%s">%s</field>' "$1" "$2"; fi
}
xen_world() {
  echo '<world>'
  xen_object pool pool1 a0000000-0000-4000-8000-000000000001 "$(xen_field name_label demo-pool)$(xen_field master OpaqueRef:host1)"
  xen_object host host1 "$xen_host_uuid" "$(xen_field name_label xen1)$(xen_field metrics OpaqueRef:hm1)$(xen_field host_CPUs '<item>OpaqueRef:cpu1</item><item>OpaqueRef:cpu2</item>' list)$(xen_field software_version '<entry key="product_version">7.1.0</entry>' map)"
  xen_object host_metrics hm1 b1000000-0000-4000-8000-000000000001 "$(xen_field memory_total 8589934592)$(xen_field memory_free 6442450944)"
  xen_object host_cpu cpu1 b2000000-0000-4000-8000-000000000001 "$(xen_field number 0)"
  xen_object host_cpu cpu2 b2000000-0000-4000-8000-000000000002 "$(xen_field number 1)"
  xen_object SR sr1 "$xen_sr_uuid" "$(xen_field name_label 'Local storage')$(xen_field name_description '')$(xen_field type ext)$(xen_field content_type user)$(xen_field shared 0 bool)$(xen_field virtual_allocation 0)$(xen_field physical_utilisation 0)$(xen_field physical_size 10737418240)$(xen_field VDIs '' list)$(xen_field allowed_operations '<item>vdi_create</item><item>vdi_destroy</item><item>scan</item><item>vdi_clone</item><item>vdi_snapshot</item>' list)"
  xen_object network net1 a1000000-0000-4000-8000-000000000001 "$(xen_field name_label 'Pool-wide network')$(xen_field name_description '')$(xen_field bridge xenbr0)$(xen_field other_config '' map)"
  # The appliance: the replica host's machine on the host, found by its guest's address.
  xen_object VM app1 "$xen_appliance_uuid" "$(xen_field name_label appliance)$(xen_field power_state Running)$(xen_field is_a_template 0 bool)$(xen_field is_a_snapshot 0 bool)$(xen_field resident_on OpaqueRef:host1)$(xen_field guest_metrics OpaqueRef:gm1)$(xen_field VCPUs_max 1)$(xen_field memory_static_max 536870912)"
  xen_object VM_guest_metrics gm1 a2000000-0000-4000-8000-000000000001 "$(xen_field live 1 bool)$(xen_field networks '<entry key="0/ip">127.0.0.1</entry>' map)"
  echo '</world>'
}

# The server's TLS: an authority of the run's own, a key and certificate for 127.0.0.1.
xen_tls() {
  local d=$x/xenapi/tls
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" \
    -days 2 -subj "/CN=Demo Xen authority $$" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign >"$demo/tool.out" 2>&1 &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$d/server.key" -out "$d/server.csr" \
      -subj /CN=127.0.0.1 >>"$demo/tool.out" 2>&1 &&
    echo subjectAltName=IP:127.0.0.1,DNS:localhost >"$d/server.ext" &&
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -set_serial 2 -days 2 \
      -extfile "$d/server.ext" -out "$d/server.crt" >>"$demo/tool.out" 2>&1 &&
    (umask 077 && cat "$d/server.key" "$d/server.crt" >"$d/server.pem")
}

xen_start_server() {
  local said=
  mkdir -p "$x/xenapi"
  xen_world >"$x/xenapi/world.xml"
  (umask 077 && echo "root $(printf '%s' "$vplat_password" | sha256sum | cut -d' ' -f1)" >"$x/xenapi/users.cfg")
  xen_tls || fail "the Xen host's certificate was not made: $(tail -n 3 "$demo/tool.out")"
  mkdir -p "$r/tls" && cp "$x/xenapi/tls/ca.pem" "$r/tls/xen_ca.pem"
  rm -f "$x/xenapi/ready" && mkfifo -m 600 "$x/xenapi/ready"
  # Its host root in its environment: a killed run's leftovers find it as they find the engines.
  HA_HOST_ROOT=$x setsid "$bin/xenapi_sim" --root "$x" --listen 127.0.0.1:0 --tls --guest "$xen_appliance_uuid" "$r" --guests-answer >"$x/xenapi/ready" 2>>"$x/xenapi/console.txt" 8>&- &
  recorded "xen server" $!
  read -r -t 30 said <"$x/xenapi/ready" || true
  rm -f "$x/xenapi/ready"
  [[ $said == "listening "* ]] || fail "the Xen host did not start: $(tail -n 3 "$x/xenapi/console.txt" 2>/dev/null)"
  vplat_port=${said#listening }
}

# ---- what the screen and the steps read: the host's world and its request log ----
# "name|power|disk file:bytes ...|snapshots" of each machine that is no snapshot or template.
xen_machines() {
  python3 - "$x/xenapi" <<'PY' 2>/dev/null
import sys, xml.etree.ElementTree as ET
root = sys.argv[1]
objs = {o.get("ref"): o for o in ET.parse(root + "/world.xml").getroot()}
def field(o, n):
    f = o.find("field[@name='%s']" % n)
    return f if f is not None else ET.Element("field")
def text(o, n): return field(o, n).text or ""
def items(o, n): return [i.text for i in field(o, n).findall("item")]
for o in objs.values():
    if o.get("class") != "VM" or text(o, "is_a_snapshot") == "1" or text(o, "is_a_template") == "1": continue
    disks = []
    for b in items(o, "VBDs"):
        vbd = objs.get(b)
        vdi = objs.get(text(vbd, "VDI")) if vbd is not None else None
        if vdi is None: continue
        sr = objs.get(text(vdi, "SR"))
        disks.append("%s/sr/%s/%s:%s" % (root, sr.get("uuid") if sr is not None else "?", vdi.get("uuid"), text(vdi, "virtual_size")))
    print("%s|%s|%s|%d" % (text(o, "name_label"), text(o, "power_state"), " ".join(disks), len(items(o, "snapshots"))))
PY
}
# The simulated server's readings replaced by the Xen host's (called once they are defined).
xen_readings() {
  vm_lines() {
    local name power disks snaps d f shown any=0
    while IFS='|' read -r name power disks snaps; do
      any=1 shown=
      for d in $disks; do f=${d%:*} && shown+=" ${f##*/} ($((${d##*:} >> 20)) MiB)"; done
      printf '  machine %s: %s; disks:%s; snapshots %s\n' "$name" "$power" "${shown:- none}" "$snaps"
    done < <(xen_machines)
    [ "$any" = 1 ] || echo "  no machine yet"
  }
  vm_on() { xen_machines | grep -q '^rep|Running|'; }
  # Every disk the host holds (the files of its storage repository's disks).
  vm_disks() { find "$x/xenapi/sr" -type f 2>/dev/null || true; }
  disk_file() { echo "$1"; }
  # The assured-recovery test's calls, as the host's request log has them.
  journal_has() {
    local method
    case "$1" in
      ^create_snapshot*) method='VM\.snapshot' ;;
      ^power_on*) method='VM\.start' ;;
      # A revert exchanges the machine's disks with the snapshot's (their devices made again).
      ^revert_to_snapshot*) method='VBD\.destroy' ;;
      *) method=${1#^} ;;
    esac
    grep -q "^$method" "$x/xenapi/requests.log" 2>/dev/null
  }
}
