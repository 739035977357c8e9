# Gives two vim25 request members names of our own, keeping their XML element
# names (soapcpp2 reads `name `tag`` as a member with an explicit tag): "spec"
# becomes `settings`, RetrieveProperties' "specSet" becomes `filters`.
# Run between wsdl2h and soapcpp2: -D HEADER=<vim25.h>.
file(READ "${HEADER}" _text)
string(REGEX REPLACE "(\n[ \t]+ns1__[A-Za-z0-9_]+\\*[ \t]+)spec([ \t]+[01];)" "\\1settings `spec`\\2" _text "${_text}")
string(REGEX REPLACE "(\n[ \t]+std::vector<ns1__PropertyFilterSpec\\*>[ \t]+)specSet([ \t]+[01];)" "\\1filters `specSet`\\2"
       _text "${_text}")
file(WRITE "${HEADER}" "${_text}")
