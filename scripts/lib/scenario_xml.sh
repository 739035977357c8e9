# A scenario file's pieces as the demos write them (sourced by scripts/full_system_demo.sh
# and scripts/demo_recovery.sh), and one attribute of a management answer.
data() { printf '<data label="%s" val="%s" type="%s"/>' "$1" "$2" "$3"; }
rootdir() { printf '<object label="RootDir" id="3010">%s%s</object>' "$(data Path "$1" FullPath)" "$(data ID "$2" Number)"; }
node() { # index port props inner
  printf '<object label="ReplNode" id="5000"><object label="CommonHostProps" id="100">%s%s%s%s%s%s</object>%s</object>' \
    "$(data Host "h$1" String)" "$(data IP 127.0.0.1 IPAddr)" "$(data Index "$1" Number)" "$(data Data_IP 127.0.0.1 IPAddr)" \
    "$(data Port "$2" Number)" "$3" "${4:-}"
}
answer_value() { # <answer> <attribute>: the attribute of the answer's element
  python3 -c '
import sys, xml.etree.ElementTree as t
a = sys.argv[1]
try: print(t.fromstring(a[a.index("<"):]).get(sys.argv[2], ""))
except Exception: pass' "$1" "$2"
}
