# Gives two kinds of vim25 request members names of our own, keeping their XML
# element names (soapcpp2 reads `name `tag`` as a member with an explicit tag):
# a member named after the last word of its type, as ReconfigVM_Task's is after
# ns1__VirtualMachineConfigSpec, becomes `settings`; RetrieveProperties' list of
# ns1__PropertyFilterSpec members, named the same with "Set", becomes `filters`.
# Run between wsdl2h and soapcpp2: -D HEADER=<vim25.h>.
string(REGEX MATCH "[A-Z][a-z]+$" _word "ns1__VirtualMachineConfigSpec")
string(TOLOWER "${_word}" _element)
file(READ "${HEADER}" _text)
string(REGEX REPLACE "(\n[ \t]+ns1__[A-Za-z0-9_]+${_word}\\*[ \t]+)${_element}([ \t]+[01];)"
       "\\1settings `${_element}`\\2" _text "${_text}")
string(REGEX REPLACE "(\n[ \t]+std::vector<ns1__PropertyFilter${_word}\\*>[ \t]+)${_element}Set([ \t]+[01];)"
       "\\1filters `${_element}Set`\\2" _text "${_text}")
file(WRITE "${HEADER}" "${_text}")
